import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { inHost, openExternal } from "./shared";

function LocalApp() {
  return (
    <div className="h-full p-6">
      <p>Velmora · 这台电脑 {inHost ? "" : "(dev)"}</p>
      <button onClick={() => void openExternal("https://velmora.cn/")}>open</button>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LocalApp />
  </StrictMode>,
);

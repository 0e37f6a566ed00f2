import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { inHost } from "./shared";

function ShellPage() {
  return <div className="h-full p-6">Velmora {inHost ? "" : "(dev)"}</div>;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ShellPage />
  </StrictMode>,
);

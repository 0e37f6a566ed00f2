import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installContextMenuRule } from "./shared";
import { LocalApp } from "./local/LocalApp";

installContextMenuRule();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LocalApp />
  </StrictMode>,
);

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installContextMenuRule } from "./shared";
import { ShellPage } from "./shell/ShellPage";

installContextMenuRule();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ShellPage />
  </StrictMode>,
);

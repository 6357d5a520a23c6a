import { createRoot } from "react-dom/client";
import "../shared";
import "./main.css";
import { App } from "./App";
import { exposeClientForAutomation } from "./automation";

exposeClientForAutomation();

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(<App />);
}

import { createRoot } from "react-dom/client";
import "../shared";
import "./main.css";
import { App } from "./App";

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(<App />);
}

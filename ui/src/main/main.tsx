import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared";
import "./controls.css";
import "./main.css";
import "./images/images.css";
import "./memoActions/memoActions.css";
import "./print/print.css";
import "./search/search.css";
import "./trash/trash.css";
import "./flows.css";
import { App } from "./App";
import { exposeClientForAutomation } from "./automation";

exposeClientForAutomation();

const container = document.getElementById("root");
if (!container) throw new Error("#root 요소를 찾을 수 없습니다.");
createRoot(container).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

// The sticky-note page: plain script, neither React nor the editor.
import "../shared";
import "./sticky.css";
import { mountSticky } from "./note";

const container = document.getElementById("sticky");
if (container) {
  mountSticky(container);
}

import { render } from "preact";
import { AppRoutes } from "./AppRoutes";
import "./styles.css";

// The web view's own context menu (reload, inspect, ...) has no place in this window.
document.addEventListener("contextmenu", (event) => event.preventDefault());

render(<AppRoutes />, document.getElementById("root")!);

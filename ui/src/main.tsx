import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";
import { VideoStageView } from "./views/VideoStageView";
import { applyTheme, cachedTheme } from "./lib/theme";

// Before anything is drawn: the theme this web view drew last, so the first frame is already
// right; the core's stored answer corrects it when it arrives.
applyTheme(cachedTheme() ?? "dark", false);

const root = document.getElementById("root");
if (!root) throw new Error("index.html is missing #root");

// The hash is read once, only to tell the stage-video window apart.
const stage = window.location.hash === "#video";
createRoot(root).render(<StrictMode>{stage ? <VideoStageView /> : <App />}</StrictMode>);

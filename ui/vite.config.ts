import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import type { Plugin } from "vite";

// The entry script applies the cached theme before anything is drawn; holding the first frame
// until it has run keeps a light window from painting dark for one frame.
function entryBlocksRender(): Plugin {
  return {
    name: "teska-entry-blocks-render",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace(/<script type="module" crossorigin src=/, '<script type="module" blocking="render" crossorigin src='),
    },
  };
}

// The program embeds ui/dist: one page, one entry script, one style sheet, the shell's
// script-interface chunks loaded on demand, the two icons, and a source map beside each script.
export default defineConfig({
  plugins: [react(), tailwindcss(), entryBlocksRender()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
  },
  preview: { host: "127.0.0.1" },
  server: { host: "127.0.0.1" },
});

import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The program embeds ui/dist: one page, one entry script, one style sheet, the shell's
// script-interface chunks loaded on demand, the two icons, and a source map beside each script.
export default defineConfig({
  plugins: [react(), tailwindcss()],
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

import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { generateCommands } from "./scripts/generate-commands.mjs";

const here = import.meta.dirname;

// The command functions and types come from the back end's command manifest;
// every build, dev server and test run starts from the manifest as it is.
generateCommands();

// Both pages are served by the shell from its own asset table, so every
// address in the output is relative and the output depends on the sources
// only (content hashes, no source maps, no inline scripts: the pages run
// under a policy that forbids them).
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    target: ["es2022", "safari16"],
    // The polyfill would be one more script; WebKit preloads modules itself.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // The main page carries React and the editor in one module, on purpose.
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      input: {
        main: resolve(here, "index.html"),
        sticky: resolve(here, "sticky.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          // The module both pages load, with its style sheet, under one name.
          if (id.includes("/src/shared/")) return "global";
          return undefined;
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "contract/**/*.test.mjs"],
    environment: "node",
    // A few tests render thousands of tree or search rows; with the whole
    // suite running in parallel on a two-core machine they take several
    // seconds. A test that hangs still fails, only later.
    testTimeout: 20000,
  },
});

import { configDefaults, defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    // These need the built program; `npm run test:commands` runs them.
    exclude: [...configDefaults.exclude, "src/**/*.program.test.ts"],
    environment: "node",
  },
});

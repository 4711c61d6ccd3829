import { defineConfig } from "vitest/config";

// The checks that need the built program (`teska --list-commands`): `npm run test:commands`.
export default defineConfig({
  test: {
    include: ["src/**/*.program.test.ts"],
    environment: "node",
  },
});

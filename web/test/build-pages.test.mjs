// @vitest-environment node
import { describe, expect, it } from "vitest";
import { join, resolve } from "node:path";
import { describeOutput, moduleName } from "../tools/build-pages.mjs";

const web = resolve(__dirname, "..");
const page = { name: "shell", key: "/shell.html" };

function chunk(fileName, { isEntry = true, imports = [], dynamicImports = [], modules = {} } = {}) {
  return { type: "chunk", fileName, isEntry, imports, dynamicImports, modules };
}
const sheet = (fileName) => ({ type: "asset", fileName, names: ["x.css"] });
const rendered = (n) => ({ renderedLength: n });

describe("one page's build output", () => {
  it("records the page's script, its style sheet and the modules with rendered code", () => {
    const out = describeOutput(page, [
      chunk("assets/shell-a.js", {
        modules: {
          [join(web, "src/shell.tsx")]: rendered(120),
          [join(web, "src/shared/index.ts")]: rendered(0), // only re-exports: nothing of it is left
          [`\0${join(web, "node_modules/react/index.js")}?commonjs-module`]: rendered(40),
          [join(web, "node_modules/react/index.js")]: rendered(30),
          "\0commonjsHelpers.js": rendered(10),
        },
      }),
      sheet("assets/styles-b.css"),
      { type: "asset", fileName: "favicon.ico", names: ["favicon.ico"] },
    ]);
    expect(out).toEqual({
      scripts: ["/assets/shell-a.js"],
      styles: ["/assets/styles-b.css"],
      modules: ["commonjsHelpers.js", "node_modules/react/index.js", "src/shell.tsx"],
    });
  });

  it.each([
    ["a second script", [chunk("assets/shell-a.js"), chunk("assets/vendor-c.js", { isEntry: false }), sheet("assets/s.css")], /2 scripts/],
    ["no script", [sheet("assets/s.css")], /0 scripts/],
    ["a static import", [chunk("assets/shell-a.js", { imports: ["assets/vendor-c.js"] }), sheet("assets/s.css")], /imports assets\/vendor-c.js/],
    ["a module loaded later", [chunk("assets/shell-a.js", { dynamicImports: ["assets/opener-d.js"] }), sheet("assets/s.css")], /imports assets\/opener-d.js/],
    ["a script that is not the entry", [chunk("assets/x.js", { isEntry: false }), sheet("assets/s.css")], /not the page's entry/],
    ["two style sheets", [chunk("assets/shell-a.js"), sheet("assets/s.css"), sheet("assets/t.css")], /2 style sheets/],
    ["no style sheet", [chunk("assets/shell-a.js")], /0 style sheets/],
  ])("refuses an output with %s", (_, output, message) => {
    expect(() => describeOutput(page, output)).toThrow(message);
  });

  it("names modules below web/ and keeps others as they are", () => {
    expect(moduleName(join(web, "src/local/LocalApp.tsx"))).toBe("src/local/LocalApp.tsx");
    expect(moduleName(`\0${join(web, "node_modules/react-dom/client.js")}?commonjs-es-import`)).toBe("node_modules/react-dom/client.js");
    expect(moduleName("/elsewhere/x.js")).toBe("/elsewhere/x.js");
    expect(moduleName("\0vite/preload-helper.js")).toBe("vite/preload-helper.js");
  });
});

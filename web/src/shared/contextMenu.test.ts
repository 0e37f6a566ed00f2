import { describe, expect, it } from "vitest";
import { allowsContextMenu, installContextMenuRule } from "./contextMenu";

describe("context menu rule", () => {
  it("suppresses the context menu outside text fields and selectable text", () => {
    document.body.innerHTML = '<p id="plain">x</p><div class="selectable"><span id="inner">y</span></div><input id="field" />';
    const remove = installContextMenuRule();
    const fire = (id: string) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect([fire("plain"), fire("inner"), fire("field")]).toEqual([true, false, false]);
    expect(allowsContextMenu(null)).toBe(false);
    remove();
    expect(fire("plain")).toBe(false);
  });
});

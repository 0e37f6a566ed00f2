import { describe, expect, it } from "vitest";
import { CoreRequestError } from "./core";
import { errorCode, errorText } from "./errors";

const status = (code: number, body: unknown = null) => new CoreRequestError({ kind: "status", code, body });

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["unavailable", new CoreRequestError({ kind: "unavailable" }), "Velmora没有响应，请稍等片刻"],
    ["status with the core's message", status(400, { error: { code: "x", message: "账号已在别的电脑上" } }), "账号已在别的电脑上"],
    ["status with an English message, shown unchanged", status(500, { error: { message: "disk full" } }), "disk full"],
    ["409 without a message", status(409, { error: { code: "conflict" } }), "现在不能这样操作，请刷新后再试"],
    ["404 with a blank message", status(404, { error: { message: "   " } }), "找不到这一项，可能已经被移除"],
    ["500 without a message", status(500), "FB"],
    ["500 whose body has no error object", status(500, { message: "top-level" }), "FB"],
    ["bad response", new CoreRequestError({ kind: "bad_response" }), "FB"],
    ["too large", new CoreRequestError({ kind: "too_large", max: 1 }), "FB"],
    ["a Chinese command message", "找不到这个文件", "找不到这个文件"],
    ["plain English text", "Command core_call not allowed by ACL", "FB"],
    ["an Error object", new Error("找不到"), "FB"],
    ["null", null, "FB"],
  ])("%s", (_name, err, expected) => {
    expect(errorText(err, "FB")).toBe(expected);
  });

  it("falls back to the general text", () => {
    expect(errorText("nope")).toBe("操作没有完成，请稍后再试");
  });
});

describe("errorCode", () => {
  it.each<[unknown, string | null]>([
    [status(409, { error: { code: "busy", message: "m" } }), "busy"],
    [status(409, { error: { code: 5 } }), null],
    [status(409, { error: "busy" }), null],
    [status(409, null), null],
    [new CoreRequestError({ kind: "unavailable" }), null],
    ["busy", null],
  ])("%o → %s", (err, code) => {
    expect(errorCode(err)).toBe(code);
  });
});

describe("CoreRequestError", () => {
  it("names the status code or the kind", () => {
    expect(status(503).message).toBe("status 503");
    expect(new CoreRequestError({ kind: "bad_response" }).message).toBe("bad_response");
  });
});

import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { ConfirmDialog, PlatformIcon, StatusDot, ToneBadge, ProgressBar } from ".";
import { BrandLogo, Button } from "../../shared";

describe("PlatformIcon", () => {
  it.each([
    ["douyin", 20, 14, 5],
    ["xiaohongshu", 20, 16, 5],
    ["wechat_channels", 28, 23, 7],
    ["linkedin", 10, 8, 3],
    ["youtube", 28, 19, 7],
  ])("%s at %i px: mark %i px, radius %i px", (platform, size, inner, radius) => {
    const { container } = render(<PlatformIcon platform={platform} size={size} />);
    const box = container.firstElementChild as HTMLElement;
    const img = box.querySelector("img")!;
    expect(box.style.width).toBe(`${size}px`);
    expect(box.style.borderRadius).toBe(`${radius}px`);
    expect(img.style.width).toBe(`${inner}px`);
    expect(img.getAttribute("draggable")).toBe("false");
  });

  it("labels the mark unless decorative", () => {
    const { rerender } = render(<PlatformIcon platform="bilibili" />);
    expect(screen.getByAltText("B站")).toHaveAttribute("src", "/brand/platforms/bilibili.svg");
    expect(screen.getByTitle("B站")).toBeInTheDocument();
    rerender(<PlatformIcon platform="bilibili" decorative />);
    expect(screen.queryByAltText("B站")).toBeNull();
  });

  it("draws an unknown platform as a muted square with its first letter", () => {
    const { container } = render(<PlatformIcon platform="other" size={20} />);
    const box = container.firstElementChild as HTMLElement;
    expect(box).toHaveTextContent(/^o$/);
    expect(box).toHaveAttribute("title", "other");
    expect(box.querySelector("img")).toBeNull();
    expect(box.style.fontSize).toBe("9px");
    const { container: hidden } = render(<PlatformIcon platform="other" decorative />);
    expect(hidden.firstElementChild).toHaveAttribute("aria-hidden", "true");
  });
});

describe("tones", () => {
  it("pulses only when asked", () => {
    const { container, rerender } = render(<StatusDot tone="warn" pulse />);
    expect(container.querySelectorAll("[data-motion=ping]")).toHaveLength(1);
    rerender(<StatusDot tone="warn" />);
    expect(container.querySelectorAll("[data-motion=ping]")).toHaveLength(0);
  });

  it("styles a badge by its tone and survives an unknown tone", () => {
    render(<ToneBadge tone="danger">要重新登录</ToneBadge>);
    expect(screen.getByText("要重新登录")).toHaveClass("text-red-700");
    render(<ToneBadge tone={"weird" as never}>x</ToneBadge>);
    expect(screen.getByText("x")).toHaveClass("bg-muted");
  });

  it("clamps the progress bar", () => {
    render(<ProgressBar value={150} />);
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
  });
});

describe("ConfirmDialog", () => {
  it("confirms with the confirm button, and Escape or 取消 close without confirming", () => {
    const onConfirm = vi.fn();
    const onOpenChange = vi.fn();
    const { rerender } = render(
      <ConfirmDialog open onOpenChange={onOpenChange} title="移除登录？" description="d" confirmText="移除" danger onConfirm={onConfirm} />,
    );
    fireEvent.keyDown(screen.getByRole("alertdialog"), { key: "Escape" });
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(onConfirm).not.toHaveBeenCalled();
    rerender(<ConfirmDialog open onOpenChange={onOpenChange} title="移除登录？" confirmText="移除" danger onConfirm={onConfirm} />);
    fireEvent.click(screen.getByRole("button", { name: "移除" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
  });
});

describe("button and logo", () => {
  it("a disabled button takes no clicks", () => {
    const onClick = vi.fn();
    render(
      <Button size="xs" variant="destructive" disabled onClick={onClick}>
        删除
      </Button>,
    );
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    expect(onClick).not.toHaveBeenCalled();
    expect(screen.getByRole("button")).toHaveClass("h-6", "disabled:opacity-50");
  });

  it("the logo is hidden from assistive technology and 24 px unless sized", () => {
    const { container } = render(<BrandLogo />);
    const img = container.querySelector("img")!;
    expect(img).toHaveAttribute("src", "/brand/logo-mark-192.png");
    expect(img).toHaveAttribute("alt", "");
    expect(img).toHaveAttribute("aria-hidden", "true");
    expect(img.style.width).toBe("24px");
  });
});

import { expect, it, vi } from "vitest";

vi.mock("./bridge", () => ({ invoke: vi.fn(() => new Promise(() => {})), open: vi.fn() }));

it("cancels the context menu anywhere on the page", async () => {
  document.body.innerHTML = '<div id="root"></div>';
  await import("./main");
  const target = document.getElementById("root")!.firstElementChild!;
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(true);
});

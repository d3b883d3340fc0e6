import { fireEvent, render, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { MainScreen } from "./components/MainScreen";
import type { FileDisplay } from "./types";
import { callsOf, deferred, flush, invokeMock, openMock, record } from "./test-support";

vi.mock("./bridge", () => ({ invoke: vi.fn(), open: vi.fn() }));

const alertMock = vi.fn();
let logSpy: MockInstance<typeof console.log>;

beforeEach(() => {
  invokeMock.mockReset();
  openMock.mockReset();
  alertMock.mockReset();
  vi.stubGlobal("alert", alertMock);
  logSpy = vi.spyOn(console, "log").mockImplementation(() => {});
});

const prompt = () => document.querySelector(".password-input-background");
const passwordField = () => document.getElementById("password-input-filed") as HTMLInputElement;

/** What the list shows, top to bottom: [status classes, icon, file name, path]. */
const rows = () =>
  [...document.querySelectorAll(".history-list > .history-element-wrapper")].map((row) => [
    row.querySelector("button")!.className,
    row.querySelector("button img")!.getAttribute("src"),
    row.querySelector(".description h3")!.textContent,
    row.querySelector(".description p")!.textContent,
  ]);

async function chooseFile(answer: string | string[] | null) {
  openMock.mockResolvedValueOnce(answer);
  fireEvent.click(screen.getByRole("button", { name: "Add new file" }));
  await flush();
}

/** Opens the prompt for `path`, having first encrypted `earlier` so the list is not empty. */
async function openPromptAfter(earlier: FileDisplay, path: string) {
  invokeMock.mockResolvedValueOnce(earlier);
  await chooseFile("/home/u/earlier.txt");
  await chooseFile(path);
  expect(prompt()).not.toBeNull();
}

function confirm(password: string) {
  passwordField().value = password;
  fireEvent.click(screen.getByRole("button", { name: "Decrypt file" }));
}

describe("choosing a file", () => {
  it.each([
    ["/home/u/x.brim", "decrypt"],
    ["/home/u/xbrim", "decrypt"],
    ["/home/u/x.BRIM", "encrypt"],
    ["/home/u/x.brim.txt", "encrypt"],
    ["/home/u/photo.jpg", "encrypt"],
  ])("%s goes to %s", async (path, action) => {
    invokeMock.mockReturnValue(new Promise(() => {}));
    render(<MainScreen />);
    await chooseFile(path);

    expect(openMock.mock.calls).toEqual([[{}]]);
    if (action === "decrypt") {
      expect(logSpy).toHaveBeenCalledWith("Decrypt: " + path);
      expect(prompt()).not.toBeNull();
      expect(invokeMock).not.toHaveBeenCalled();
    } else {
      expect(logSpy).toHaveBeenCalledWith("Encrypt: " + path);
      expect(prompt()).toBeNull();
      const [args] = callsOf("tauri_encrypt_file");
      expect(Object.keys(args)).toEqual(["filePath", "overwrite"]);
      expect(invokeMock.mock.calls).toEqual([["tauri_encrypt_file", { filePath: path, overwrite: false }]]);
    }
  });

  it.each([
    ["a cancelled dialog", null],
    ["a list of paths", ["/home/u/a.txt", "/home/u/b.brim"]],
  ])("%s calls nothing", async (_case, answer) => {
    render(<MainScreen />);
    await chooseFile(answer);
    expect(invokeMock).not.toHaveBeenCalled();
    expect(prompt()).toBeNull();
    expect(rows()).toEqual([]);
  });

  it("leaves the list alone when encryption is rejected", async () => {
    invokeMock.mockRejectedValueOnce(null);
    render(<MainScreen />);
    await chooseFile("/home/u/a.txt");
    expect(rows()).toEqual([]);
    expect(alertMock).not.toHaveBeenCalled();
  });

  it("lists overlapping encryptions in the order their answers arrive, last on top", async () => {
    const first = deferred<FileDisplay>();
    const second = deferred<FileDisplay>();
    invokeMock.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    render(<MainScreen />);
    await chooseFile("/home/u/a.txt");
    await chooseFile("/home/u/b.txt");

    second.resolve(record("b.brim", "/home/u/b.brim", true));
    await flush();
    first.resolve(record("a.brim", "/home/u/a.brim", true));
    await flush();

    expect(rows()).toEqual([
      ["status locked", "/lock.svg", "a.brim", "/home/u/a.brim"],
      ["status locked", "/lock.svg", "b.brim", "/home/u/b.brim"],
    ]);
    // The panel logs the whole list on every render.
    expect(logSpy).toHaveBeenLastCalledWith([
      record("a.brim", "/home/u/a.brim", true),
      record("b.brim", "/home/u/b.brim", true),
    ]);
  });
});

describe("password prompt", () => {
  const earlier = record("earlier.brim", "/home/u/earlier.brim", true);

  it("sends the trimmed password, stays open until the answer, then adds the row on top and closes", async () => {
    const answer = deferred<FileDisplay>();
    render(<MainScreen />);
    await openPromptAfter(earlier, "/home/u/x.brim");
    expect(passwordField().value).toBe("");
    expect(passwordField().type).toBe("password");
    expect(passwordField().name).toBe("");

    invokeMock.mockReturnValueOnce(answer.promise);
    confirm("  secret\t");
    await flush();
    const [args] = callsOf("tauri_decrypt_file");
    expect(Object.keys(args)).toEqual(["filePath", "overwrite", "password"]);
    expect(args).toEqual({ filePath: "/home/u/x.brim", overwrite: false, password: "secret" });
    expect(prompt()).not.toBeNull();

    const plain = record("x.txt", "/home/u/x.txt", false);
    answer.resolve(plain);
    await flush();
    expect(logSpy).toHaveBeenCalledWith(plain);
    expect(prompt()).toBeNull();
    expect(rows()).toEqual([
      ["status unlocked", "/lock_open.svg", "x.txt", "/home/u/x.txt"],
      ["status locked", "/lock.svg", "earlier.brim", "/home/u/earlier.brim"],
    ]);
  });

  it("alerts on a failed decryption, sends an empty password as it is, and closes with the list unchanged", async () => {
    render(<MainScreen />);
    await openPromptAfter(earlier, "/home/u/xbrim");

    invokeMock.mockRejectedValueOnce(null);
    confirm("");
    await flush();
    expect(callsOf("tauri_decrypt_file")).toEqual([
      { filePath: "/home/u/xbrim", overwrite: false, password: "" },
    ]);
    expect(alertMock.mock.calls).toEqual([["Unable to decrypt"]]);
    expect(prompt()).toBeNull();
    expect(rows()).toEqual([["status locked", "/lock.svg", "earlier.brim", "/home/u/earlier.brim"]]);
  });

  it("takes the focus into its field and makes what lies behind it inert until it closes", async () => {
    render(<MainScreen />);
    const addButton = screen.getByRole("button", { name: "Add new file" });
    const behind = [document.querySelector(".history")!, addButton];
    await openPromptAfter(earlier, "/home/u/x.brim");
    expect(document.activeElement).toBe(passwordField());
    for (const element of behind) expect(element.hasAttribute("inert")).toBe(true);
    expect(prompt()!.closest("[inert]")).toBeNull();

    // Enter and Escape in the field do nothing: no call, no dialog, the prompt stays.
    for (const key of ["Enter", "Escape"]) fireEvent.keyDown(passwordField(), { key });
    await flush();
    expect(openMock.mock.calls.length).toBe(2);
    expect(callsOf("tauri_decrypt_file")).toEqual([]);
    expect(prompt()).not.toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    for (const element of behind) expect(element.hasAttribute("inert")).toBe(false);
  });

  it("closes on Cancel without a call, and opens again with an empty field", async () => {
    render(<MainScreen />);
    await chooseFile("/home/u/x.brim");
    passwordField().value = "typed";
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    expect(prompt()).toBeNull();
    expect(invokeMock).not.toHaveBeenCalled();

    await chooseFile("/home/u/x.brim");
    expect(passwordField().value).toBe("");
  });
});

describe("history rows", () => {
  it("logs the path followed by the file name when a status button is clicked", async () => {
    invokeMock.mockResolvedValueOnce(record("a.brim", "/home/u/", true));
    render(<MainScreen />);
    await chooseFile("/home/u/a.txt");
    logSpy.mockClear();

    fireEvent.click(document.querySelector(".status")!);
    expect(logSpy.mock.calls).toEqual([["/home/u/a.brim"]]);
  });
});

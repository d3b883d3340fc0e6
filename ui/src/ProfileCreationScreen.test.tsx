import { fireEvent, render, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "./AppRoutes";
import { callsOf, deferred, flush, invokeMock } from "./test-support";

vi.mock("./bridge", () => ({ invoke: vi.fn(), open: vi.fn() }));

const alertMock = vi.fn();

beforeEach(() => {
  invokeMock.mockReset();
  // No profile yet unless a test says otherwise.
  invokeMock.mockImplementation(() => Promise.reject(null));
  alertMock.mockReset();
  vi.stubGlobal("alert", alertMock);
  vi.spyOn(console, "log").mockImplementation(() => {});
  window.history.replaceState(null, "", "/");
});

async function renderAt(path: string) {
  window.history.replaceState(null, "", path);
  const view = render(<AppRoutes />);
  await flush();
  return view;
}

function fill(username: string, first: string, second: string) {
  const set = (id: string, value: string) => {
    (document.getElementById(id) as HTMLInputElement).value = value;
  };
  set("username", username);
  set("password-first", first);
  set("password-second", second);
}

async function submit(username: string, first: string, second: string) {
  fill(username, first, second);
  fireEvent.click(screen.getByRole("button", { name: "Create user" }));
  await flush();
}

describe("routes", () => {
  it("renders the profile form at / with its fields", async () => {
    const { container } = await renderAt("/");
    expect(screen.getByRole("heading", { level: 1, name: "Create new profile" })).toBeInTheDocument();
    const fields = [...container.querySelectorAll(".input-files .test-input")].map((block) => {
      const input = block.querySelector("input.test-input-field") as HTMLInputElement;
      return [block.querySelector("h3.test-input-title")?.textContent, input.type, input.name, input.id];
    });
    expect(fields).toEqual([
      ["Username", "text", "Username", "username"],
      ["Password", "password", "Password", "password-first"],
      ["Confirm password", "password", "Confirm password", "password-second"],
    ]);
    // Without a form, Enter in a field submits nothing.
    expect(container.querySelector("form")).toBeNull();
  });

  it("shows nothing at an unknown path", async () => {
    const { container } = await renderAt("/elsewhere");
    expect(container).toBeEmptyDOMElement();
  });
});

describe("profile check", () => {
  it("keeps the profile screen until check_private_key resolves, then opens an empty main screen", async () => {
    const check = deferred<null>();
    invokeMock.mockImplementation(() => check.promise);
    await renderAt("/");
    expect(invokeMock).toHaveBeenCalledWith("check_private_key", {});
    expect(screen.getByText("Create new profile")).toBeInTheDocument();

    check.resolve(null);
    await flush();
    expect(window.location.pathname).toBe("/app");
    expect(screen.getByRole("heading", { name: "History" })).toBeInTheDocument();
    expect(screen.queryByText("Create new profile")).toBeNull();
    expect(document.querySelectorAll(".history-element-wrapper")).toHaveLength(0);
  });

  it("stays on the profile screen when there is no key", async () => {
    await renderAt("/");
    expect(window.location.pathname).toBe("/");
    expect(screen.getByText("Create new profile")).toBeInTheDocument();
  });
});

describe("profile creation checks", () => {
  const long = "a".repeat(256);
  // 128 astral characters are 256 UTF-16 code units.
  const longAstral = "\u{1F512}".repeat(128);

  it.each([
    ["white-space-only name", " \t\u00a0 ", "pass", "pass", "You have to enter a username"],
    ["empty name wins over bad passwords", "", "", "x", "You have to enter a username"],
    ["256 code units", long, "pass", "pass", "Username is to long is to long"],
    ["256 code units of astral characters", longAstral, "pass", "pass", "Username is to long is to long"],
    ["long name wins over empty passwords", long, "", "", "Username is to long is to long"],
    ["empty confirmation", "user", "pass", "", "Please enter your password correctly"],
    ["white-space-only password", "user", "   ", "pass", "Please enter your password correctly"],
    ["mismatch of short passwords", "user", "abc", "abd", "Passwords don't match"],
    ["mismatch with one short side", "user", "ab", "abcd", "Passwords don't match"],
    ["three characters in both", "user", "abc", "abc", "Password is to short"],
    ["three characters after trimming", "user", " abc ", "abc", "Password is to short"],
  ])("%s: alerts and sends nothing", async (_case, username, first, second, message) => {
    await renderAt("/");
    await submit(username, first, second);
    expect(alertMock.mock.calls).toEqual([[message]]);
    expect(callsOf("create_new_user")).toEqual([]);
    // The fields keep what was typed.
    expect((document.getElementById("username") as HTMLInputElement).value).toBe(username);
  });

  it.each([
    ["255 code units", "a".repeat(255)],
    ["255 code units with astral characters", "\u{1F512}".repeat(127) + "a"],
    ["255 code units inside white space", "  " + "a".repeat(255) + "\t"],
  ])("%s pass the name check", async (_case, username) => {
    await renderAt("/");
    await submit(username, "pass", "pass");
    expect(alertMock).not.toHaveBeenCalled();
    expect(callsOf("create_new_user")).toEqual([{ username, password: "pass", overwrite: false }]);
  });
});

describe("profile creation call", () => {
  it("sends the name as typed and the password trimmed, then opens the main screen", async () => {
    const create = deferred<null>();
    invokeMock.mockImplementation((cmd) => (cmd === "create_new_user" ? create.promise : Promise.reject(null)));
    await renderAt("/");
    await submit("  alice ", " secret\n", "secret");

    const [args] = callsOf("create_new_user");
    expect(Object.keys(args)).toEqual(["username", "password", "overwrite"]);
    expect(args).toEqual({ username: "  alice ", password: "secret", overwrite: false });
    expect(window.location.pathname).toBe("/");

    create.resolve(null);
    await flush();
    expect(window.location.pathname).toBe("/app");
    expect(screen.getByRole("heading", { name: "History" })).toBeInTheDocument();
  });

  it("leaves the screen and its fields alone when creation is rejected, and allows another try", async () => {
    await renderAt("/");
    await submit("alice", "secret", "secret");
    await submit("alice", "secret", "secret");

    expect(callsOf("create_new_user")).toHaveLength(2);
    expect(alertMock).not.toHaveBeenCalled();
    expect(window.location.pathname).toBe("/");
    expect((document.getElementById("password-first") as HTMLInputElement).value).toBe("secret");
  });
});

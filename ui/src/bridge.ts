// The page's side of the native bridge. Every call is one message to the shell's
// script message handler; the shell answers with a JSON text {"ok": bool, "value": any}
// and the promise settles with `value` (resolved when ok, rejected otherwise).

type Reply = { ok: boolean; value: unknown };

interface NativeHandler {
  postMessage(message: string): Promise<unknown>;
}

function handler(): NativeHandler {
  const h = (window as unknown as {
    webkit?: { messageHandlers?: Record<string, NativeHandler> };
  }).webkit?.messageHandlers?.brimsafe;
  if (!h) throw new Error("native bridge not available");
  return h;
}

async function call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  const raw = await handler().postMessage(JSON.stringify({ cmd, args }));
  const reply = JSON.parse(String(raw)) as Reply;
  if (reply.ok) return reply.value as T;
  throw reply.value;
}

/** Calls a command of the native side by name with one object of named arguments. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call<T>(cmd, args);
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** The native open-file dialog: null when cancelled, a path, or a list of paths. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return call("shell|dialog.open", { options });
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return call("shell|dialog.save", { options });
}

export function message(text: string, title?: string): Promise<null> {
  return call("shell|dialog.message", { message: text, title });
}

export function ask(text: string, title?: string): Promise<boolean> {
  return call("shell|dialog.ask", { message: text, title });
}

export function confirm(text: string, title?: string): Promise<boolean> {
  return call("shell|dialog.confirm", { message: text, title });
}

/** Opens an address with the system's default handler (only addresses the shell allows). */
export function openUrl(url: string): Promise<null> {
  return call("shell|opener.open", { url });
}

/** The application's name, its version and the shell's version. */
export const getName = (): Promise<string> => call("shell|app.name", {});
export const getVersion = (): Promise<string> => call("shell|app.version", {});
export const getShellVersion = (): Promise<string> => call("shell|app.shell_version", {});

/** Read-only queries about the window, by name: "scale_factor", "inner_size", "title", ... */
export function windowQuery<T = unknown>(name: string): Promise<T> {
  return call<T>(`shell|window.${name}`, {});
}

type EventDetail = { event: string; id: number; payload: unknown };

/**
 * Listens to an event emitted by the page or the shell ("window:resized", "window:focus",
 * "window:theme-changed", ...). The shell delivers it as a DOM event on window; resolves with a
 * function that ends the listener.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => Promise<void>> {
  const id = await call<number>("shell|event.listen", { event });
  const onEvent = (e: Event) => {
    const detail = (e as CustomEvent<EventDetail>).detail;
    if (detail && detail.id === id) handler(detail.payload as T);
  };
  window.addEventListener("brimsafe:event", onEvent);
  return async () => {
    window.removeEventListener("brimsafe:event", onEvent);
    await call("shell|event.unlisten", { id });
  };
}

/** Emits an event to every listener of its name. */
export function emit(event: string, payload?: unknown): Promise<null> {
  return call("shell|event.emit", { event, payload: payload ?? null });
}

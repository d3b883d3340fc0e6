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

import { act } from "@testing-library/preact";
import { vi } from "vitest";
import { invoke, open } from "./bridge";
import type { FileDisplay } from "./types";

export const invokeMock = vi.mocked(invoke);
export const openMock = vi.mocked(open);

/** Lets every settled promise run its handlers and the renders they cause. */
export const flush = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const record = (filename: string, path: string, status: boolean): FileDisplay => ({
  filename,
  path,
  status,
});

/** Calls of one command, by their arguments. */
export const callsOf = (cmd: string) =>
  invokeMock.mock.calls
    .filter(([name]) => name === cmd)
    .map(([, args]) => args as Record<string, unknown>);

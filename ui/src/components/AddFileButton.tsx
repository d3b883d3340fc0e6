import { invoke, open } from "../bridge";
import type { FileDisplay, HistorySetter } from "../types";

interface Props {
  historySetter: HistorySetter;
  setSelectedPath: (path: string) => void;
  inert?: boolean;
}

/** Encrypted files end in "brim"; anything else is a plain file to encrypt. */
export function isEncryptedPath(path: string): boolean {
  return path.endsWith("brim");
}

export async function addNewFile(historySetter: HistorySetter, setSelectedPath: (path: string) => void) {
  const chosen = await open({});
  // A list can only come from multiple selection, which is never asked for: treat it as a cancel.
  if (chosen === null || Array.isArray(chosen)) return;

  if (isEncryptedPath(chosen)) {
    console.log("Decrypt: " + chosen);
    setSelectedPath(chosen);
    return;
  }

  console.log("Encrypt: " + chosen);
  invoke<FileDisplay>("tauri_encrypt_file", { filePath: chosen, overwrite: false }).then(
    // Encryptions may overlap: prepend to the list as it is when this answer arrives.
    (record) => historySetter((list) => [record, ...list]),
    () => {},
  );
}

export function AddFileButton({ historySetter, setSelectedPath, inert = false }: Props) {
  return (
    <button
      class="button-file-path"
      inert={inert}
      onClick={() => void addNewFile(historySetter, setSelectedPath).catch(() => {})}
    >
      <img src="/plus-circle.svg" />
      <span>Add new file</span>
    </button>
  );
}

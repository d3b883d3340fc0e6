import { useEffect } from "preact/hooks";
import { invoke } from "../bridge";
import type { FileDisplay, HistorySetter } from "../types";
import { LabeledInput } from "./LabeledInput";

interface Props {
  selectedPath: string;
  setSelectedPath: (path: string) => void;
  setHistoryList: HistorySetter;
}

const FIELD_ID = "password-input-filed";

export function PasswordPrompt({ selectedPath, setSelectedPath, setHistoryList }: Props) {
  // The keyboard starts in the field, not on the button behind the layer that opened the prompt.
  useEffect(() => document.getElementById(FIELD_ID)?.focus(), []);

  const decrypt = () => {
    const field = document.getElementById(FIELD_ID) as HTMLInputElement | null;
    const password = (field?.value ?? "").trim();
    invoke<FileDisplay>("tauri_decrypt_file", { filePath: selectedPath, overwrite: false, password })
      .then(
        (record) => {
          console.log(record);
          setHistoryList((list) => [record, ...list]);
        },
        () => alert("Unable to decrypt"),
      )
      .finally(() => setSelectedPath(""));
  };

  return (
    <div class="password-input-background">
      <div class="password-input-wrapper">
        <LabeledInput title="" id={FIELD_ID} password={true} />
        <div></div>
        <button class="submit" onClick={decrypt}>
          Decrypt file
        </button>
        <button class="cancel" onClick={() => setSelectedPath("")}>
          Cancel
        </button>
      </div>
    </div>
  );
}

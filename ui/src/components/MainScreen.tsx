import { useState } from "preact/hooks";
import type { FileDisplay } from "../types";
import { AddFileButton } from "./AddFileButton";
import { HistoryPanel } from "./HistoryPanel";
import { PasswordPrompt } from "./PasswordPrompt";

export function MainScreen() {
  const [historyList, setHistoryList] = useState<FileDisplay[]>([]);
  // The path of the encrypted file being asked about; empty while no prompt is shown.
  const [selectedPath, setSelectedPath] = useState("");
  // While the prompt shows, what lies behind its layer takes neither focus nor keys.
  const behindPrompt = selectedPath !== "";

  return (
    <div class="app">
      <HistoryPanel historyList={historyList} inert={behindPrompt} />
      <AddFileButton historySetter={setHistoryList} setSelectedPath={setSelectedPath} inert={behindPrompt} />
      {selectedPath !== "" && (
        <PasswordPrompt
          selectedPath={selectedPath}
          setSelectedPath={setSelectedPath}
          setHistoryList={setHistoryList}
        />
      )}
    </div>
  );
}

import type { FileDisplay } from "../types";
import { HistoryEntry } from "./HistoryEntry";

interface Props {
  historyList: FileDisplay[];
  inert?: boolean;
}

export function HistoryPanel({ historyList, inert = false }: Props) {
  console.log(historyList);
  return (
    <div class="history" inert={inert}>
      <h1 class="header">History</h1>
      <div class="history-list">
        {historyList.map((record, index) => (
          // Records are only ever prepended, so counting from the bottom keeps each row's key stable.
          <HistoryEntry
            key={historyList.length - index}
            lockStatus={record.status}
            filename={record.filename}
            location={record.path}
          />
        ))}
      </div>
    </div>
  );
}

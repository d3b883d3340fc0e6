/** One answer of the two file commands: the file that was written, and whether it is encrypted. */
export interface FileDisplay {
  filename: string;
  path: string;
  status: boolean;
}

export type HistorySetter = (update: (list: FileDisplay[]) => FileDisplay[]) => void;

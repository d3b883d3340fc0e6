interface Props {
  lockStatus: boolean;
  filename: string;
  location: string;
}

export function HistoryEntry({ lockStatus, filename, location }: Props) {
  return (
    <div class="history-element-wrapper">
      <button
        class={lockStatus ? "status locked" : "status unlocked"}
        onClick={() => console.log(location + filename)}
      >
        <img src={lockStatus ? "/lock.svg" : "/lock_open.svg"} />
      </button>
      <div class="description">
        <h3>{filename}</h3>
        <p>{location}</p>
      </div>
    </div>
  );
}

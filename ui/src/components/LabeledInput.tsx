interface Props {
  title: string;
  id: string;
  password: boolean;
}

export function LabeledInput({ title, id, password }: Props) {
  return (
    <div class="test-input">
      {title !== "" && <h3 class="test-input-title">{title}</h3>}
      <input class="test-input-field" type={password ? "password" : "text"} name={title} id={id} />
    </div>
  );
}

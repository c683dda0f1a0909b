// A labelled one-line text input of the folder forms.
export function TextField(props: {
  label: string;
  placeholder: string;
  testId: string;
  value: string;
  onChange: (v: string) => void;
}) {
  return (
    <input
      type="text"
      value={props.value}
      placeholder={props.placeholder}
      aria-label={props.label}
      data-testid={props.testId}
      onChange={(e) => props.onChange(e.target.value)}
    />
  );
}

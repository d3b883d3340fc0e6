import { useLocation } from "wouter-preact";
import { invoke } from "../bridge";

interface Props {
  usernameId: string;
  firstPasswordId: string;
  secondPasswordId: string;
}

const MAX_USERNAME_LENGTH = 255;
const MIN_PASSWORD_LENGTH = 4;

function fieldValue(id: string): string {
  return (document.getElementById(id) as HTMLInputElement | null)?.value ?? "";
}

/** The first failed check's message, or null when the form may be sent. Lengths are UTF-16 units. */
export function profileFormError(username: string, first: string, second: string): string | null {
  if (username === "") return "You have to enter a username";
  if (username.length > MAX_USERNAME_LENGTH) return "Username is to long is to long";
  if (first === "" || second === "") return "Please enter your password correctly";
  if (first !== second) return "Passwords don't match";
  if (first.length < MIN_PASSWORD_LENGTH || second.length < MIN_PASSWORD_LENGTH) {
    return "Password is to short";
  }
  return null;
}

export function CreateUserButton({ usernameId, firstPasswordId, secondPasswordId }: Props) {
  const [, navigate] = useLocation();

  const createUser = () => {
    const typedUsername = fieldValue(usernameId);
    const password = fieldValue(firstPasswordId).trim();
    const error = profileFormError(typedUsername.trim(), password, fieldValue(secondPasswordId).trim());
    if (error !== null) {
      alert(error);
      return;
    }
    // The name goes out as typed; only the checks look at its trimmed form.
    invoke("create_new_user", { username: typedUsername, password, overwrite: false }).then(
      () => navigate("/app"),
      // The native side has already logged why; the form stays as it is for another try.
      () => {},
    );
  };

  return (
    <button class="create-user-button" onClick={createUser}>
      Create user
    </button>
  );
}

import { useEffect } from "preact/hooks";
import { useLocation } from "wouter-preact";
import { invoke } from "../bridge";
import { CreateUserButton } from "./CreateUserButton";
import { LabeledInput } from "./LabeledInput";

export function ProfileCreationScreen() {
  const [, navigate] = useLocation();

  useEffect(() => {
    // A private key on disk means the profile exists already; a rejection means it doesn't.
    invoke("check_private_key", {}).then(
      () => navigate("/app"),
      () => {},
    );
  }, []);

  return (
    <div class="user-creation">
      <h1 class="header">Create new profile</h1>
      <div class="input-files">
        <LabeledInput title="Username" id="username" password={false} />
        <LabeledInput title="Password" id="password-first" password={true} />
        <LabeledInput title="Confirm password" id="password-second" password={true} />
      </div>
      <CreateUserButton
        usernameId="username"
        firstPasswordId="password-first"
        secondPasswordId="password-second"
      />
    </div>
  );
}

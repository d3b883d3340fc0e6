import { Route, Switch } from "wouter-preact";
import { MainScreen } from "./components/MainScreen";
import { ProfileCreationScreen } from "./components/ProfileCreationScreen";

export function AppRoutes() {
  return (
    <Switch>
      <Route path="/" component={ProfileCreationScreen} />
      <Route path="/app" component={MainScreen} />
    </Switch>
  );
}

// The key controller lives in its own module; the board's code imports it from here.
export { KeyboardController } from "./keyboard";

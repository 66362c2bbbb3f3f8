import { bridge } from "../bridge/bridge";
import { AppService } from "../bridge/services";
import type { Version } from "../models/others";
import { Store } from "./store";

export interface SystemProps {
  currentVersion: string;
  isDebug: boolean;
  hasUpdate: boolean;
  /** The release on offer; undefined until one is found. */
  update: Version | undefined;
}

export class SystemStore extends Store<SystemProps> {
  constructor() {
    super({ currentVersion: "", isDebug: false, hasUpdate: false, update: undefined });
  }

  async checkCurrentVersion(): Promise<void> {
    this.props.currentVersion = await AppService.GetCurrentVersion();
    this.triggerUpdate(["currentVersion"]);
  }

  async checkDebug(): Promise<void> {
    this.props.isDebug = (await bridge().environment()).debug;
    this.triggerUpdate(["isDebug"]);
  }

  /** Only a change of availability updates the followers, not a different offered version. */
  async checkUpdate(): Promise<void> {
    const update = await AppService.CheckUpdate();
    const hasUpdate = update !== null;
    if (hasUpdate === this.props.hasUpdate) return;
    this.props.update = update ?? undefined;
    this.props.hasUpdate = hasUpdate;
    this.triggerUpdate(["update", "hasUpdate"]);
  }
}

import { uniq } from "lodash-es";
import { EmailsService } from "../bridge/services";
import { SPECIAL_FOLDER_KEYS } from "../models/types";
import type { SettingsStore } from "./settings";
import { Store } from "./store";

export interface FilterProps {
  folderNames: string[];
}

/** The server folder names of every account, less each account's special folders. */
export class FilterStore extends Store<FilterProps> {
  constructor(private readonly settings: SettingsStore) {
    super({ folderNames: [] });
  }

  async getAccountFolderNames(account: string): Promise<void> {
    const names = await EmailsService.GetAccountFolderNames(account);
    const folders = this.settings.getAccountSettings(account)?.folders;
    const special = new Set<string>(folders ? SPECIAL_FOLDER_KEYS.map((k) => folders[k]) : []);
    const rest = names.filter((n) => !special.has(n));
    this.props.folderNames = uniq([...this.props.folderNames, ...rest]);
    this.triggerUpdate(["folderNames"]);
  }
}

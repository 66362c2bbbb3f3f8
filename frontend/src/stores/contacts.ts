import { ContactsService } from "../bridge/services";
import type { Address } from "../models/types";
import { Store } from "./store";

export interface ContactsProps {
  /** Keys of the senders whose remote images always show. */
  alwaysShowImages: Set<string>;
}

/** An address's key: its e-mail address followed directly by its name. */
export function addressKey(address: Address): string {
  return address.email + address.name;
}

export class ContactsStore extends Store<ContactsProps> {
  constructor() {
    super({ alwaysShowImages: new Set() });
  }

  addAlwaysShowImages(address: Address): Promise<void> {
    this.props.alwaysShowImages.add(addressKey(address));
    return ContactsService.AddAlwaysShowImages(address);
  }

  /** Asks the back end one address after another, skipping those known to be allowed. */
  async shouldSendersShowImages(addresses: Address[]): Promise<Record<string, boolean>> {
    const answers: Record<string, boolean> = {};
    for (const address of addresses) {
      const key = addressKey(address);
      if (this.props.alwaysShowImages.has(key)) {
        answers[key] = true;
        continue;
      }
      const show = await ContactsService.ShouldSenderShowImages(address);
      if (show) this.props.alwaysShowImages.add(key);
      answers[key] = show;
    }
    return answers;
  }

  getAvatar(email: string) {
    return ContactsService.GetAvatar(email);
  }
}

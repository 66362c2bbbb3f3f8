import { Address, BodyPart, bodyPartFields, Email } from "./types";
import { bool, fields, list, map, nullable, num, text, type Source } from "./read";

export interface BodyPartResp extends BodyPart {
  data: string;
  trusted: boolean;
}

export const BodyPartResp = {
  createFrom(source: Source): BodyPartResp {
    const f = fields(source);
    return { ...bodyPartFields(f), data: text(f.data), trusted: bool(f.trusted) };
  },
};

/** UID (as a JSON key) to the part wanted of that message. */
export type FetchPartsMap = Record<string, BodyPart>;
export type FetchPartsResp = Record<string, BodyPartResp | null>;

export const FetchPartsResp = {
  createFrom(source: Source): FetchPartsResp {
    return map(fields(source), (v) => nullable(v, BodyPartResp.createFrom));
  },
};

export interface PaginateOptions {
  reset: boolean;
  batchSize: number;
}

export const PaginateOptions = {
  createFrom(source: Source): PaginateOptions {
    const f = fields(source);
    return { reset: bool(f.reset), batchSize: num(f.batchSize) };
  },
};

export interface Meta {
  count: number;
}

function meta(source: Source): Meta {
  return { count: num(fields(source).count) };
}

export interface PaginateResp {
  emails: Array<Email | null>;
  meta: Meta;
}

export const PaginateResp = {
  createFrom(source: Source): PaginateResp {
    const f = fields(source);
    return { emails: list(f.emails, (v) => nullable(v, Email.createFrom)), meta: meta(f.meta) };
  },
};

export interface SyncResp extends PaginateResp {
  deletedUids: number[];
  readUids: number[];
  unreadUids: number[];
  flaggedUids: number[];
  unflaggedUids: number[];
}

export const SyncResp = {
  createFrom(source: Source): SyncResp {
    const f = fields(source);
    return {
      ...PaginateResp.createFrom(f),
      deletedUids: list(f.deletedUids, num),
      readUids: list(f.readUids, num),
      unreadUids: list(f.unreadUids, num),
      flaggedUids: list(f.flaggedUids, num),
      unflaggedUids: list(f.unflaggedUids, num),
    };
  },
};

export interface EmailRef {
  reference: string;
  sentSince: string | null;
}

export const EmailRef = {
  createFrom(source: Source): EmailRef {
    const f = fields(source);
    return { reference: text(f.reference), sentSince: nullable(f.sentSince, text) };
  },
};

export interface SendAttachment {
  path: string;
  filename: string;
  contentType: string;
}

export const SendAttachment = {
  createFrom(source: Source): SendAttachment {
    const f = fields(source);
    return { path: text(f.path), filename: text(f.filename), contentType: text(f.contentType) };
  },
};

/** What the compose window sends; every key may be left out. */
export interface SendOptions {
  subject?: string;
  text?: string;
  html?: string;
  to?: Address[];
  cc?: Address[];
  from?: Address;
  attachments?: SendAttachment[];
  replyingTo?: Email;
}

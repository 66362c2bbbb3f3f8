import { fields, nullable, num, text, type Source } from "./read";

// Response records of the OAuth, backend and service layers.

export interface OAuthResponse {
  email: string;
  scope: string;
  accessToken: string;
  refreshToken: string;
}

export const OAuthResponse = {
  createFrom(source: Source): OAuthResponse {
    const f = fields(source);
    return {
      email: text(f.email),
      scope: text(f.scope),
      accessToken: text(f.accessToken),
      refreshToken: text(f.refreshToken),
    };
  },
};

/** A released version (`backend.Version`). */
export interface Version {
  version: number;
  os: string;
  arch: string;
  link: string;
  sha256sum: string;
}

export const Version = {
  createFrom(source: Source): Version {
    const f = fields(source);
    return { version: num(f.version), os: text(f.os), arch: text(f.arch), link: text(f.link), sha256sum: text(f.sha256sum) };
  },
};

export interface AvatarResp {
  data: string | null;
  contentType: string;
}

export const AvatarResp = {
  createFrom(source: Source): AvatarResp {
    const f = fields(source);
    return { data: nullable(f.data, text), contentType: text(f.contentType) };
  },
};

export interface OpenSendWindowOptions {
  mode?: "reply" | "reply-all" | "forward";
  accountName?: string;
  folderName?: string;
  uid?: number;
}

export interface OpenDebugWindowOptions {
  accountName?: string;
  folderName?: string;
  uid?: number;
}

export type AutoconfigureOptions =
  | { password: string; domain: string }
  | { domain: string; oauthRefreshToken: string; oauthProvider: string };

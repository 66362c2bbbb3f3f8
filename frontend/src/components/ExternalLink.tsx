import type { MouseEvent, ReactNode } from "react";
import { openLink } from "../util/links";

/** A link that the user's browser opens; the page itself never navigates away. */
export function ExternalLink({ href, children }: { href: string; children: ReactNode }) {
  const onClick = (event: MouseEvent) => {
    event.preventDefault();
    void openLink(href);
  };
  return (
    <a href={href} onClick={onClick}>
      {children}
    </a>
  );
}

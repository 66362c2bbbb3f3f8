// Pages of the maker's site that the views link to; they open in the user's browser.
export const SUPPORT_URL = "https://morvane.app/support";

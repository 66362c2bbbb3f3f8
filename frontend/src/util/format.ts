import dayjs, { type Dayjs } from "dayjs";
import calendar from "dayjs/plugin/calendar";
import type { Address } from "../models/types";

dayjs.extend(calendar);

/** "<name> (<email>)", or in short form the name's first word ("The ..." names whole). */
export function formatAddress(address: Address, short = false): string {
  if (!short) return address.name ? `${address.name} (${address.email})` : address.email;
  let out = address.email;
  if (address.name) {
    const first = address.name.trim().split(/\s+/)[0] ?? "";
    out = first === "The" ? address.name : first;
  }
  return out.replace(/^,+|,+$/g, "");
}

/**
 * A calendar-style date: the 24-hour time today, "Yesterday", the weekday
 * within the last week, "Tomorrow" (a sender's clock ahead of ours),
 * "Next <weekday>," within the next week, else the month and day (and the
 * two-digit year outside the current year).
 */
export function formatDate(date: string | Date | Dayjs | null | undefined, now?: Dayjs): string {
  if (now === undefined && (typeof date === "string" || date == null)) return formatDateToday(date ?? null);
  return formatDateAt(date, now ?? dayjs());
}

// Every item of a board shows a date: the texts of today are kept until the
// day changes, as none of them depends on more than the day.
const todays = new Map<string | null, string>();
let todayKey = "";
const TODAYS_MAX = 50_000;

function formatDateToday(date: string | null): string {
  const now = new Date();
  const key = `${now.getFullYear()}-${now.getMonth()}-${now.getDate()}`;
  if (key !== todayKey || todays.size >= TODAYS_MAX) {
    todays.clear();
    todayKey = key;
  }
  let text = todays.get(date);
  if (text === undefined) {
    text = formatDateAt(date, dayjs(now));
    todays.set(date, text);
  }
  return text;
}

function formatDateAt(date: string | Date | Dayjs | null | undefined, now: Dayjs): string {
  const d = dayjs(date ?? 0);
  if (!d.isValid()) return "";
  const reference = now;
  return d.calendar(reference, {
    sameDay: "HH:mm",
    lastDay: "[Yesterday]",
    lastWeek: "dddd",
    nextDay: "[Tomorrow]",
    nextWeek: "[Next] dddd,",
    sameElse: function (this: Dayjs) {
      return this.format(this.year() === reference.year() ? "MMM DD" : "MMM DD YY");
    },
  });
}

const UNITS = ["Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];

/** The count in binary units, to two decimals without trailing zeros: 1536 gives "1.5 KB". */
export function formatBytes(count: number): string {
  if (count === 0) return "0 Bytes";
  // Stepping by division keeps exact powers of 1024 in their own unit, which
  // a floating-point logarithm can put one unit too low.
  let unit = 0;
  let scale = 1;
  while (unit < UNITS.length - 1 && Math.abs(count) >= scale * 1024) {
    scale *= 1024;
    unit++;
  }
  return `${parseFloat((count / scale).toFixed(2))} ${UNITS[unit]}`;
}

export function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Customer-support requests and their answers, seen from the support desk of
// a small software company: requests arrive, answers go out. Threads at the
// draft positions hold answers not yet sent.
#include "internal/emails/imapinterface/fake/threadsets.h"

namespace imapinterface {

// Builds the support mailbox content once and returns the same list on every call. A braced list
// of entries, each a subject followed by one or more message bodies, goes through
// threadsets_internal::Expand. The result is kept in a function-local static const vector of
// fakeThread. Callers share that single read-only object through a const reference. Changing what
// the support desk shows means editing the braced list and nothing else.
const std::vector<fakeThread>& SupportThreadSet() {
  // Initialisation of this local static happens only on the first call, and C++11 guarantees it is
  // thread-safe, so Expand runs exactly once. Entries carry one to four bodies, and the longer
  // ones alternate between customer and support. For example, "Integration with Slack broken" has
  // four: the report, the reconnect advice, the follow-up about the wrong channel, and the fix for
  // the channel mapping. Figures inside the texts, such as the 10 MB limit or 312 merged
  // duplicates, are literal prose that no code reads or checks.
  static const std::vector<fakeThread> set = threadsets_internal::Expand({
      {"Can't log in after password reset",
       {"Hi, I reset my password this morning but the new one is not accepted. I get 'invalid credentials' every "
        "time, even after resetting twice. Can you help? I need to get into my account today.",
        "Sorry for the trouble! Your account was locked after several failed attempts. I've unlocked it now, so "
        "the new password should work. If not, clear your browser cache and try again."}},
      {"Invoice shows the wrong company name",
       {"Our latest invoice still shows our old company name. We changed it in the account settings last month. "
        "Could you reissue the invoice with the correct name? Finance needs it for the audit.",
        "Thanks for pointing this out. Invoices take the company name from the moment they are created, so I've "
        "reissued last month's invoice with the new name. You'll find it under Billing."}},
      {"Export to CSV is missing columns",
       {"When I export my project list to CSV, the columns for due date and assignee are empty, although they are "
        "filled in the app. This started after last week's update.",
        "You're right, this is a bug introduced in the last release. Our developers have a fix ready and it will "
        "ship on Thursday. Until then, the Excel export includes both columns."}},
      {"Feature request: dark mode",
       {"Love the app, but I work late and the white background is hard on the eyes. Any plans for a dark mode? "
        "I'd happily test a beta."}},
      {"Charged twice this month",
       {"I was charged twice for my subscription this month, on the 3rd and again on the 4th. Please refund the "
        "second payment. My account email is the one I'm writing from.",
        "I can confirm the duplicate charge, caused by a payment retry on our side. The refund for the second "
        "payment has been issued and should appear on your card within 5 to 7 working days."}},
      {"Answer about API rate limits",
       {"Hi,\n\nThanks for your question about the API limits. The standard plan allows 60 requests per minute "
        "per token. If you need more for the nightly sync, we can raise it to"}},
      {"Two-factor codes not arriving",
       {"I've enabled two-factor authentication but the SMS codes take several minutes to arrive, by which time "
        "they have expired. Is there another option?",
        "SMS delivery to some carriers can be slow. I recommend switching to an authenticator app under Security "
        "settings; codes are generated on your phone and work offline."}},
      {"Mobile app crashes on startup",
       {"Since updating the Android app yesterday it crashes right after the splash screen. I'm on a Pixel 6 "
        "with Android 14. Reinstalling didn't help."}},
      {"Add users to our team plan",
       {"We'd like to add three more people to our team plan. Do I need to upgrade, or can I just invite them? "
        "We're currently on the plan for up to 10 users with 8 seats taken.",
        "You can invite them directly: your plan allows 10 users, so two invitations will fit right away. For the "
        "third you'll be asked to move to the 25-user plan, billed pro rata."}},
      {"Data import failed",
       {"I tried to import our tasks from a spreadsheet and got the message 'Import failed: row 214'. Row 214 "
        "looks normal to me. What's wrong?",
        "Row 214 contains a date in the format 31.04.2024, which doesn't exist, so the import stops there. Fix "
        "that date and the rest should import fine."}},
      {"Notifications stopped working",
       {"None of my team members get email notifications any more, neither for comments nor for assignments. "
        "Settings look correct. Has something changed?",
        "Checked your workspace: notifications were paused by an admin on Monday, probably by accident. You can "
        "resume them in Workspace settings under Notifications.",
        "That was it, one of our admins clicked the wrong toggle. Everything works again. Thank you!"}},
      {"Cancel my subscription",
       {"Please cancel my subscription at the end of the current billing period. We're moving to a different tool "
        "company-wide. Thanks for the good service.",
        "Sorry to see you go! Your subscription is set to end on the 30th, and you keep full access until then. "
        "Your data stays available for export for 90 days afterwards."}},
      {"Question about data location",
       {"Our legal department asks where our data is stored. Are your servers in the EU? We need this information "
        "for our processing records."}},
      {"Calendar sync shows events twice",
       {"Since connecting my Google calendar, every deadline shows up twice in the calendar view. Is there a way "
        "to fix the duplicates?",
        "This happens when the calendar is connected both personally and through the workspace. Disconnect it "
        "under Profile, Integrations and the duplicates will disappear within an hour."}},
      {"Can't upload files larger than 10 MB",
       {"I keep getting an error when uploading a 40 MB video to a task. Smaller files work. Is there a limit?",
        "The free plan has a 10 MB limit per file. On the paid plans the limit is 2 GB. If you need it just this "
        "once, a link to a cloud drive works too."}},
      {"Where is the audit log?",
       {"I'm an admin on our workspace but I can't find the audit log mentioned in your documentation. Is it "
        "hidden somewhere?",
        "The audit log is part of the Business plan. On your current plan the menu entry doesn't show. I've "
        "activated a 14-day trial of Business for you, so you can try it."}},
      {"Receipt for tax purposes",
       {"Could you send me a receipt with our VAT number for the payment made in January? The automatic receipt "
        "doesn't include it.",
        "Add your VAT number under Billing, Company details and every receipt, past ones included, will show it. "
        "I've also attached the January receipt with the number already filled in."}},
      {"Reply on the SSO question",
       {"Hello,\n\nSingle sign-on with Azure AD is available on the Business plan. Setup takes about 15 minutes; "
        "you'll need the tenant ID and an admin account. Our guide"}},
      {"Search doesn't find older tasks",
       {"Searching for tasks older than a year returns nothing, although I know they exist. Is search limited?",
        "Search covers archived projects only when you tick 'Include archive' in the filter panel. Most tasks "
        "older than a year live in archived projects, so that should bring them back."}},
      {"Account deletion request",
       {"Please delete my personal account and all data associated with it, under the GDPR. I no longer use the "
        "service."}},
      {"Slow loading of the dashboard",
       {"The dashboard takes 20 seconds to load for everyone in our office since Monday. Other websites are fast. "
        "Is there a problem on your side?",
        "We had degraded performance in our EU region on Monday and Tuesday due to a database upgrade. It was "
        "resolved yesterday evening. Please let us know if it's still slow."}},
      {"Draft: refund policy explanation",
       {"Hi,\n\nThanks for your message. Our refund policy covers annual plans within 30 days of purchase. Since "
        "your renewal was 45 days ago, we can't offer a full refund, but we"}},
      {"Recurring tasks skip weekends?",
       {"Can recurring tasks skip weekends? I have a daily check-in task and it shows up on Saturday and Sunday.",
        "Yes: when setting the recurrence choose 'Every weekday' instead of 'Daily'. Existing recurring tasks can "
        "be edited the same way, and future occurrences will follow the new rule."}},
      {"Wrong time zone in reports",
       {"All times in the weekly report are one hour off. Our workspace is set to Europe/Berlin.",
        "The reports use each user's profile time zone, not the workspace's. Your profile is set to London. "
        "Change it under Profile, Preferences, and next week's report will be correct."}},
      {"Integration with Slack broken",
       {"Our Slack integration stopped posting updates into the project channel. We didn't change anything.",
        "Slack revoked older tokens last week. Please reconnect the integration under Workspace, Integrations, "
        "Slack; it takes a minute and the updates will resume.",
        "Reconnected, but now it posts to the general channel instead of the project channel.",
        "After reconnecting, the channel mapping resets. Open the integration settings and pick the project "
        "channel again for each project. Sorry for the extra step!"}},
      {"Discount for nonprofits?",
       {"We are a registered charity. Do you offer discounts for nonprofit organisations?",
        "We do: registered nonprofits get 50% off all plans. Send us a copy of your registration certificate and "
        "we'll apply the discount to your next invoice."}},
      {"Guest users can see everything",
       {"We invited a client as a guest and they can see all our projects, not just theirs. That's a serious "
        "problem. How do we restrict it?",
        "I understand the urgency. Guests inherit access from the workspace default, which is set to 'All "
        "projects' in your case. Change it to 'Invited projects only' in the guest settings."}},
      {"Printing tasks",
       {"Is there a way to print a list of tasks with their descriptions? We need paper copies for a workshop.",
        "Open the list view, choose the three-dot menu and Print. Descriptions are included when you enable "
        "'Show details' first. Printing to PDF works the same way."}},
      {"Email replies not added as comments",
       {"When I reply to a notification email, the reply should be added as a comment, but nothing appears.",
        "Replies need to come from the address registered on your account. Your reply came from an alias, so it "
        "was rejected. Add the alias under Profile, Email addresses to make it work."}},
      {"Answer: bulk edit of due dates",
       {"Hi,\n\nYou can change the due dates of many tasks at once: select them in the list view with Shift, then "
        "choose Edit, Due date. The shift option moves all of them by"}},
      {"Trial extension",
       {"Could we get another week of trial? Half of our team was on holiday and we haven't had a chance to "
        "evaluate properly.",
        "Of course, I've extended your trial by 14 days. Let us know if a short demo call would help the team get "
        "started."}},
      {"Broken link in help center",
       {"The link to the API documentation in your help article about webhooks leads to a 404 page.",
        "Thanks for the heads-up! The documentation moved during our website redesign. The link is fixed now."}},
      {"Password reset email not received",
       {"I requested a password reset three times but the email never arrives. It's not in spam either.",
        "Our logs show the messages were rejected by your company's mail server. Please ask your IT team to allow "
        "our sending domain; I've included the details they need below."}},
      {"Reply: moving data between workspaces",
       {"Hi,\n\nMoving projects between workspaces isn't possible directly yet. The workaround is to export the "
        "project as a template and import it in the other workspace. Comments and"}},
      {"Keyboard shortcuts on Mac",
       {"Several keyboard shortcuts don't work on my Mac with a German keyboard, for example creating a task.",
        "Some shortcuts clash with keys that German layouts need for brackets. You can remap any shortcut under "
        "Preferences, Keyboard. We'll improve the defaults in a future update."}},
      {"Storage limit reached",
       {"We got a message that our workspace reached its storage limit. We can't upload anything now. What are "
        "our options?"}},
      {"Webhook payload changed",
       {"Our webhook receiver started failing because the payload no longer contains the field 'project_name'.",
        "The field was renamed to 'project.name' in API version 2. Webhooks created after March use version 2; "
        "you can pin your webhook to version 1 in its settings while you update."}},
      {"Two accounts merged?",
       {"I accidentally created a second account with my private email. Can you merge it with my work account?",
        "Merging accounts isn't possible, but I've moved the two projects from your private account to your work "
        "account and closed the private one. Everything should be where you expect it."}},
      {"Request for invoice copies",
       {"Please send copies of all invoices from last year. Our accountant needs them by the end of the week."}},
      {"Gantt chart not showing dependencies",
       {"Dependencies between tasks don't appear as arrows in the Gantt view, only in the task details.",
        "Arrows appear only when both tasks have start and end dates. Two of your linked tasks only have a due "
        "date. Add start dates and the arrows will show."}},
      {"Invoice address change",
       {"We moved offices. Please update the invoice address to Harbour Road 12, 2100 Copenhagen.",
        "Done: the new address will appear on all invoices from now on. Would you like me to reissue the invoice "
        "from last week with the new address too?",
        "Yes please, that would save us a question from our auditors."}},
      {"Comments disappeared",
       {"Several comments on one of our tasks have disappeared. Nobody on the team deleted them, as far as we "
        "know. Can you restore them?",
        "The activity log shows a team member deleted the comments on Tuesday. Deleted comments can be restored "
        "within 30 days, so I've restored all four of them."}},
      {"Accessibility: screen reader support",
       {"One of our employees uses a screen reader and finds the board view hard to navigate. Is it supported?",
        "The list view is fully supported by screen readers; the board view still has gaps we're working on this "
        "quarter. I've passed on your feedback to the accessibility team."}},
      {"Custom fields limit",
       {"Is there a maximum number of custom fields per project? We'd need about 40.",
        "Projects can have up to 50 custom fields on the Business plan and 20 on the Team plan, so 40 will work "
        "on Business."}},
      {"Task templates not copying checklists",
       {"When I create a task from a template, the checklist items are missing.",
        "This was a bug in templates created before version 3.2. Re-saving the template once fixes it. I've done "
        "that for your five templates already."}},
      {"Reply: offline mode question",
       {"Hi,\n\nThe desktop app keeps the projects you opened recently available offline. Changes made offline "
        "are synced as soon as you're back online. Files are only"}},
      {"Language settings",
       {"The app switched to French for me although my profile language is English. Where does that come from?"}},
      {"Exporting time tracking",
       {"How can we export the tracked time per person for payroll?",
        "In Reports, choose Time tracking, group by person and set the date range. The export button at the top "
        "right gives you a CSV with hours per person and task."}},
      {"Upgrade billing question",
       {"If we upgrade in the middle of the month, do we pay the full month of the new plan?",
        "No, you only pay the difference for the remaining days. The credit from your current plan is applied "
        "automatically on the next invoice."}},
      {"Board columns reset",
       {"The columns on our board reset to the default ones overnight. We lost our custom workflow.",
        "A sync problem on our side reset the layout of a few boards last night. I've restored your columns from "
        "Tuesday's backup; tasks were never affected."}},
      {"Spam sent from our workspace?",
       {"A client says they received strange invitation emails from our workspace. Did we get hacked?"}},
      {"Bulk user import",
       {"Can we import 200 users from a CSV instead of inviting them one by one?",
        "Yes, admins can upload a CSV under Members, Import. The file needs the columns email and role. All users "
        "get their invitations at once."}},
      {"Archived project still counts",
       {"We archived several projects but our storage usage didn't go down.",
        "Archived projects keep their files, so they still count toward storage. Deleting the files or the "
        "projects frees the space. Deleted items leave the trash after 30 days."}},
      {"Reply: custom domain for portal",
       {"Hi,\n\nA custom domain for the client portal is available on the Business plan. You'll need to add a "
        "CNAME record pointing to our portal host; certificates are"}},
      {"Due date reminders too early",
       {"Reminders arrive three days before the due date, which is too early for us. Can we change it?",
        "Each user can pick their own reminder time under Notifications: same day, one day or three days before. "
        "The default for new users can be set by an admin."}},
      {"Mentions not notifying",
       {"When I mention a colleague in a comment, they don't get notified."}},
      {"Account locked",
       {"My account has been locked and I can't reset the password. This is urgent, I have a client meeting in "
        "an hour.",
        "I've unlocked your account and sent a new reset link. It's valid for 30 minutes.",
        "Got it, I'm in. Thanks for the quick help!",
        "Glad to hear it! The lock happened after ten failed attempts from an old saved password on your phone; "
        "updating it there will prevent it happening again."}},
      {"API token expired",
       {"Our nightly import stopped because the API token expired. Do tokens expire now?",
        "Since April, tokens expire after one year by default. You can create a new token with no expiry under "
        "Developer settings if your security policy allows it."}},
      {"Questions about the security report",
       {"Our security team requests your latest penetration test report and SOC 2 certificate.",
        "You can download our SOC 2 report and a summary of the latest penetration test from the trust centre "
        "after signing a short NDA. I've sent you the link."}},
      {"Lost access to authenticator",
       {"I got a new phone and lost access to my authenticator app. How do I log in now?",
        "Use one of the backup codes you saved when enabling two-factor. If you don't have them, we can verify "
        "your identity through your workspace admin and reset two-factor."}},
      {"Uninstall question",
       {"How do I completely remove the desktop app from my work laptop, including cached data?"}},
      {"Attachments preview blank",
       {"PDF attachments show a blank preview in the browser. Downloading them works.",
        "This happens with PDFs that use certain embedded fonts. We're updating the viewer next week. Until then "
        "the download is the reliable way to open them."}},
      {"Holiday calendar for workload",
       {"Can the workload view take public holidays into account?",
        "Yes: add your country's holiday calendar under Workspace, Working days. The workload view then treats "
        "those days as non-working."}},
      {"Reactivate old account",
       {"I closed my account last year. Is it possible to reactivate it with all projects?",
        "Closed accounts are kept for 12 months. Yours is still within that period, so I've reactivated it with "
        "all projects. You'll need to choose a plan when you next log in."}},
      {"Sub-tasks in reports",
       {"Do sub-tasks count in the completion percentage of a project?",
        "By default only top-level tasks count. You can include sub-tasks under Project settings, Progress, by "
        "ticking 'Count sub-tasks'."}},
      {"Reply: contract renewal terms",
       {"Hi,\n\nYour annual contract renews on 1 September. The price stays the same for another year if you "
        "renew before the end of August. Changing the number of seats is"}},
      {"Read receipts for comments",
       {"Is there a way to see who has read a comment?",
        "Not yet, but it's on our roadmap for later this year. I've added your vote to the request."}},
      {"Reset workspace owner",
       {"Our workspace owner left the company. How can we transfer ownership?",
        "Ownership can be transferred by the owner only, but since they've left, we can do it after a written "
        "request from an admin with company letterhead. I'll send you the form."}},
      {"Print view cuts off text",
       {"When printing a task, long descriptions are cut off at the end of the first page."}},
      {"Draft: outage explanation",
       {"Hello,\n\nWe're sorry about the outage yesterday between 14:05 and 14:50 CET. It was caused by a failing "
        "network switch in our primary data centre. We have"}},
      {"Duplicate contacts after sync",
       {"After syncing with our CRM, every contact appears twice in the address book. Can we merge them?",
        "The CRM sync matched contacts on name instead of email for entries created before May. I've run a "
        "cleanup on your workspace that merged 312 duplicates; new syncs match on email only."}},
      {"Invoices in another currency",
       {"Is it possible to get our invoices in Swiss francs instead of euros? Our accounting system only accepts "
        "one currency per supplier."}},
      {"Thank you!",
       {"Just wanted to say thanks for the excellent support over the past year. Your team always answered "
        "within hours.",
        "Thank you so much for the kind words! I've shared them with the whole team; it made our day."}},
  });
  // The returned reference points at the static itself, so no copy is made. It stays valid until
  // program exit, and later calls return the same object without rebuilding it.
  return set;
}

}  // namespace imapinterface

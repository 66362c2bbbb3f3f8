// Everyday office mail mixed with newsletters, shipping notices and
// promotional mail. A thread's position decides its folders (every fourth
// one-e-mail thread from position 1 becomes a draft), so the texts at those
// positions read as the user's own unfinished mail.
#include "internal/emails/imapinterface/fake/threadsets.h"

namespace imapinterface {

// This returns the same vector on every call. Build keeps only the address of the thread set it is
// given, so a store built from this set never outlives it.
const std::vector<fakeThread>& DefaultThreadSet() {
  // The set is built on the first call, with thread-safe static initialisation, and kept for the
  // life of the program. Each entry pairs a subject with its texts in order. Long texts are split
  // across adjacent string literals, which the compiler joins, and some texts contain line breaks
  // written as \n. Order matters: Generate uses a thread's index for its folder pattern (index %
  // 4) and its age (3 × index + size − position days), so inserting an entry moves every later
  // thread to other folders and dates.
  static const std::vector<fakeThread> set = threadsets_internal::Expand({
      {"Q3 planning meeting moved to Thursday",
       {"Hi all,\n\nThe Q3 planning meeting is moving from Tuesday to Thursday at 10:00 because the finance numbers "
        "won't be final until Wednesday. Same room, same agenda. Please bring your team's top three priorities.",
        "Thursday works for me. I'll have the hiring plan and the revised roadmap ready. Should I invite Marketing as "
        "well, or keep it to the leads for now?",
        "Leads only for now, we'll do a wider session the week after. Thanks for pulling the roadmap together so "
        "quickly."}},
      {"Notes for the landlord",
       {"Hello,\n\nThe kitchen tap has been dripping since last week and the bathroom extractor fan stopped working "
        "on Sunday. Could someone come round to have a look? Any weekday after 4pm is fine for me."}},
      {"\xF0\x9F\x8E\x89 48 hours only: 30% off everything",
       {"Our biggest sale of the season is here. Take 30% off sitewide with code SUMMER30 at checkout. Free returns "
        "on every order. Hurry, the offer ends Sunday at midnight."}},
      {"Invoice 2024-0417 for March",
       {"Please find attached invoice 2024-0417 for the consulting work done in March, 32 hours in total. Payment "
        "terms are 30 days as usual. Let me know if anything needs adjusting.",
        "Thanks, received and forwarded to accounts payable. You should see the transfer by the end of next week."}},
      {"Your weekly team digest",
       {"This week in your workspace: 14 tasks completed, 6 new documents, 3 upcoming deadlines. The most active "
        "project was Website Relaunch. Open the app to see the full summary."}},
      {"Thoughts on the onboarding doc",
       {"I went through the onboarding doc this morning. The sections on tooling and access are great, but the "
        "first-week schedule is out of date and there is nothing about who to ask for help. I'll suggest edits "
        "directly in the"}},
      {"Lunch on Friday?",
       {"Are you around on Friday? A few of us are going to the new ramen place on Market Street around 12:30. Let "
        "me know and I'll add you to the booking.",
        "Count me in! I have a call until 12:15 so I might be five minutes late. Save me a seat."}},
      {"Your monthly statement is ready",
       {"Your account statement for the period ending 31 May is now available in online banking. For your security "
        "we never include statements as attachments. Log in to view or download it."}},
      {"Server maintenance this Saturday",
       {"Heads up: the internal file server will be offline on Saturday from 08:00 to 12:00 for a storage upgrade. "
        "Save your work to your laptop beforehand if you plan to work over the weekend."}},
      {"Contract review for Brightwater",
       {"Legal has finished the first pass on the Brightwater contract. The main open point is the liability cap "
        "in clause 9; they want it at twice the annual fee. Can you look before Wednesday?",
        "I'm fine with twice the fee as long as it excludes data loss caused by their own systems. I'll draft the "
        "wording for clause 9 and send it across tomorrow.",
        "Sent our proposed wording for clause 9 to their counsel. They said they'd come back to us by Friday."}},
      {"\xF0\x9F\x9B\x92 You left something in your cart",
       {"Still thinking it over? The wireless headphones in your cart are waiting for you. Complete your order today "
        "and get free express delivery."}},
      {"Conference badge and travel details",
       {"Your badge for the DevSummit conference can be collected at the registration desk from 8am. The hotel is "
        "booked under your name for two nights and the train tickets are in the shared travel folder."}},
      {"Office plants need a new home",
       {"We're reorganising the third floor next week and the big plants by the windows need a new home. If your "
        "team wants one, put your name on the list in the kitchen before Thursday."}},
      {"Budget request for new laptops",
       {"We need to replace four laptops in the design team this quarter; two of them no longer get security "
        "updates. The quote from our usual supplier is attached. Can we get this approved?",
        "Can you check whether the leasing option would be cheaper over three years? Finance prefers that for "
        "hardware now.",
        "Leasing comes out about 12% cheaper over three years including insurance. I've updated the request with "
        "both options side by side.",
        "Approved with leasing. Please place the order and copy me on the confirmation."}},
      {"Re-enable your subscription and save 50%",
       {"We miss you! Come back to Premium today and pay half price for the first three months. Unlimited "
        "downloads, no ads and offline listening on all your devices."}},
      {"Parking permits for next year",
       {"Parking permits for next year are now available. Fill in the form on the intranet by the 20th. Permits "
        "are allocated by commute distance, then by date of request."}},
      {"\xF0\x9F\x93\xA6 Your package is on its way",
       {"Good news! Your order #58213 has shipped and is expected to arrive on Wednesday between 9:00 and 13:00. "
        "You can follow the delivery in real time with the tracking link in your account."}},
      {"Feedback for the annual review",
       {"Here are my notes for your annual review conversation. Overall a strong year: the migration project went "
        "well and the team speaks highly of you. One thing I'd like us to talk about is"}},
      {"Printer on the second floor",
       {"The printer on the second floor keeps jamming on double-sided jobs. I've logged a ticket with facilities, "
        "but in the meantime please use the one next to the kitchen.",
        "Thanks for logging it. Facilities replaced the roller this morning and it seems to be working again."}},
      {"Photos from the team offsite",
       {"Thanks again to everyone who came to the offsite. I've uploaded the photos to the shared drive under "
        "Events. Let me know if you'd like any of yours taken down."}},
      {"Tech Weekly: the state of WebAssembly",
       {"In this issue: why WebAssembly is moving beyond the browser, a practical guide to structured logging, "
        "and five tools our readers can't live without. Plus the job board and upcoming meetups."}},
      {"Reply to the recruiter",
       {"Hi,\n\nThank you for reaching out about the senior engineer role. I'm happy where I am at the moment, but "
        "I'd be glad to stay in touch for the future. Could you tell me a bit more about"}},
      {"Holiday rota for December",
       {"I've put together a draft holiday rota for December. We need at least two people covering support every "
        "weekday. Please check your dates and tell me about any clashes by Friday.",
        "I had the 23rd and 24th booked off already, could I swap with someone for the 27th instead?",
        "No problem, I've swapped you with Priya. The updated rota is in the shared calendar now."}},
      {"Your account security settings",
       {"We noticed a new sign-in to your account from a Chrome browser on Windows. If this was you, no action is "
        "needed. If not, please change your password and review your recent activity."}},
      {"Welcome to the Design Systems newsletter",
       {"Thanks for subscribing! Every other Tuesday we'll send you one long read on design systems, three links "
        "worth your time, and a component teardown. See you in your inbox."}},
      {"Proposal for the customer portal",
       {"Attached is a first outline of the proposal for the customer portal. I still need to add the estimates "
        "and the phase 2 scope. Main idea: self-service invoices and"}},
      {"\xF0\x9F\x8D\x95 Pizza night is back",
       {"Order any two large pizzas this Thursday and get the third one free. Valid for delivery and pickup at all "
        "participating restaurants."}},
      {"Minutes from the board meeting",
       {"Please find the minutes from Monday's board meeting below. Key decisions: the Berlin office opens in "
        "September, the pricing review is postponed to Q4, and two new board members were confirmed.",
        "Thanks. Small correction: the pricing review is postponed to October, not the whole of Q4. Could you "
        "update the minutes before they go out?"}},
      {"Password expires in 5 days",
       {"Your network password will expire in 5 days. Change it from any company laptop by pressing Ctrl+Alt+Del "
        "and choosing Change password. Contact the IT desk if you need help."}},
      {"Message to the school",
       {"Dear Ms Carter,\n\nOur daughter will miss school on Monday and Tuesday next week because of a family "
        "wedding abroad. Could you let us know what she should catch up on while she"}},
      {"Your order has been delivered",
       {"Your order #58213 was delivered today at 11:42 and left at the front door as requested. We hope you enjoy "
        "your purchase! Rate your delivery experience in the app."}},
      {"Slides for the all-hands",
       {"Here are the slides for Thursday's all-hands. I kept it to ten minutes: last quarter's numbers, the two "
        "product launches and a short Q&A.",
        "Looks great. Maybe swap slides 4 and 5 so the customer story comes before the revenue chart?"}},
      {"Fire drill on Wednesday",
       {"There will be a fire drill on Wednesday at 11:00. When the alarm sounds, leave by the nearest exit and "
        "gather in the car park on the north side. It should take about 15 minutes."}},
      {"Cancel the gym membership",
       {"Hello,\n\nI would like to cancel my membership at the end of the current month as I'm moving to another "
        "city. My membership number is 004512. Please confirm the"}},
      {"Last chance: early bird tickets",
       {"Early bird tickets for the Product Conference end tonight. Save 40% on the full two-day pass, including "
        "the workshops and the evening reception."}},
      {"Archive of the old wiki",
       {"The old wiki has been moved to read-only mode and will be archived at the end of the month. Everything "
        "important has been migrated. Shout if you find a page that's missing."}},
      {"New starter next Monday",
       {"Please welcome Daniel, who joins the data team on Monday as an analyst. He'll sit next to the window on "
        "the third floor. Drop by and say hello!"}},
      {"Data retention policy update",
       {"Compliance has asked us to shorten retention for customer logs from 24 to 12 months. Can your team check "
        "which jobs would be affected and estimate the effort?",
        "Notes for the reply: three nightly jobs and the analytics export are affected, maybe two days of work. "
        "Need to check the backup",
        "We checked: three nightly jobs and the analytics export need changes, about two days of work in total. "
        "Backups already follow the 12-month rule."}},
      {"\xE2\x9C\xA8 New arrivals you'll love",
       {"Fresh styles just landed. Discover the new autumn collection with linen shirts, wool scarves and our "
        "bestselling boots, now in three new colours."}},
      {"Receipt for your train ticket",
       {"Thank you for your booking. Return ticket London to Manchester, outbound Tuesday 07:35, return Wednesday "
        "18:10. Total paid: 89.50 GBP. Show the QR code in the app when asked."}},
      {"Kitchen clean-up rota",
       {"Friendly reminder that the kitchen clean-up rota is on the fridge. This week it's the finance team. "
        "Please empty your mugs from the sink before you go home."}},
      {"Question for the accountant",
       {"Hi,\n\nQuick question about the tax return: can I still claim the home office costs from last year if I "
        "only worked from home three days a week? I have the receipts for the desk and"}},
      {"Your free trial ends tomorrow",
       {"Your 14-day free trial ends tomorrow. Add a payment method to keep your projects, or do nothing and your "
        "account will switch to the free plan automatically."}},
      {"Signed NDA for Orion Labs",
       {"The signed NDA for Orion Labs came back today. I've filed it in the legal folder. We can share the "
        "technical documentation with them from now on."}},
      {"Interview feedback for the designer role",
       {"I interviewed the candidate for the product designer role yesterday. Strong portfolio and good questions "
        "about research. Slight concern about experience with design systems. Your take?",
        "Same impression from my side. I'd move her forward to the final round and ask for a short exercise on "
        "component design."}},
      {"Birthday card for Helen",
       {"Hi everyone,\n\nIt's Helen's birthday on Friday. There's a card going round in a brown envelope, it's on "
        "my desk at the moment. We're also collecting for a"}},
      {"Flash sale: 2 for 1 on coffee",
       {"Today only: buy one bag of coffee and get the second one free. Choose from twelve single-origin roasts, "
        "freshly roasted every Monday."}},
      {"Insurance renewal documents",
       {"Your home insurance renews on the 1st of next month. Your premium stays the same at 24.80 per month. "
        "Your renewal documents are available in your online account."}},
      {"Quarterly report draft",
       {"The first draft of the quarterly report is in the shared folder. Sections 2 and 4 still need numbers from "
        "sales. I'd like to send it to the board a week from today."}},
      {"Speaking slot at the meetup",
       {"Notes: accept the speaking slot, 20 minutes on our move to event-driven architecture. Need a title and a "
        "short bio by the 15th. Ask"}},
      {"Suspicious login attempt blocked",
       {"We blocked a sign-in attempt to your account from an unknown device. No one has accessed your account. "
        "For extra safety, consider enabling two-step verification.",
        "Is this message from our IT department or from the vendor? I don't recognise the sender address.",
        "It's a genuine alert from the vendor. We've checked the logs, nothing else happened. Enabling two-step "
        "verification is still a good idea."}},
      {"Team lunch receipts",
       {"Could everyone who paid for part of last week's team lunch send me a photo of their receipt? I'll put one "
        "expense claim in for all of it before the end of the month."}},
      {"Wi-Fi password changed",
       {"The guest Wi-Fi password has been changed as part of the quarterly rotation. The new password is on the "
        "whiteboard in reception. The staff network is not affected."}},
      {"Agenda for the product review",
       {"Draft agenda for the product review:\n1. Release status\n2. Top customer issues\n3. Roadmap changes\n4. "
        "Any other business\nAdd anything else"}},
      {"\xF0\x9F\x8E\x81 A gift for you: free shipping",
       {"As one of our valued customers, enjoy free shipping on your next order, no minimum spend. Just use code "
        "FREESHIP at checkout before the end of the month."}},
      {"Weekend plans",
       {"Are you still up for the hike on Saturday? The forecast looks dry. I was thinking we meet at the station "
        "at 8:30 and take the train to the start of the trail."}},
      {"Updated travel policy",
       {"The updated travel policy is now live on the intranet. Main changes: trains are preferred for trips under "
        "five hours, and hotel limits were raised in four cities."}},
      {"Reference letter",
       {"To whom it may concern,\n\nI had the pleasure of managing Alex for three years, during which he led the "
        "rebuild of our billing system. He is a thoughtful engineer and"}},
      {"Delivery failed: action required",
       {"We tried to deliver your parcel today but nobody was home. Choose a new delivery date or a pickup point "
        "in the app within 5 days, otherwise the parcel will be returned.",
        "I've picked the pickup point at the corner shop. Please confirm the parcel can be collected from tomorrow."}},
      {"Security training due",
       {"Your yearly security awareness training is due by the end of the month. It takes about 25 minutes and can "
        "be done in several sittings. Find it in the learning portal."}},
      {"Customer visit next week",
       {"Northwind are visiting our office on Tuesday to see the new warehouse features. Could you give a 15 minute "
        "demo at 14:00? I'll send the agenda and the guest list tomorrow."}},
      {"Note to self: car service",
       {"Book the car service before the end of the month. Ask about the brake pads and the noise from the back "
        "left wheel. Garage number is in the"}},
      {"Your photos are ready",
       {"Your photo book \"Summer in Portugal\" has been printed and will be shipped within two working days. Thank "
        "you for ordering with us!"}},
      {"Town hall Q&A questions",
       {"We're collecting questions for next week's town hall with the leadership team. Submit yours through the "
        "anonymous form on the intranet by Monday."}},
      {"Office move: pack your desk",
       {"The move to the new office is confirmed for the weekend of the 14th. Crates will be delivered on "
        "Wednesday. Please label everything with your name and new desk number."}},
      {"Apology to the client",
       {"Dear Mr Lewis,\n\nI'm sorry for the delay in delivering the second phase. The integration tests revealed "
        "an issue with the import of older records that we"}},
      {"Annual leave balance",
       {"According to our records you have 9 days of annual leave remaining this year. Up to 5 days can be carried "
        "over to next year; the rest will expire on 31 December.",
        "Thanks for the reminder. I'll book 4 days in November and carry the other 5 over.",
        "Noted, your request for 4 days in November has been approved."}},
      {"Weekly Roundup: 10 reads for the weekend",
       {"Our editors picked ten long reads for your weekend: the future of cities, a history of the shipping "
        "container, a guide to better sleep and more."}},
      {"Recycling bins",
       {"The new recycling bins are next to the lifts on every floor. Paper goes in blue, plastics and cans in "
        "yellow, food waste in green. Thanks for helping!"}},
      {"Letter of resignation",
       {"Dear Sarah,\n\nPlease accept this letter as formal notice of my resignation from my position. My last day "
        "will be four weeks from today. Thank you for"}},
      {"Invitation: design critique",
       {"You're invited to Friday's design critique at 15:00. We'll review the new checkout flow and the settings "
        "page. Bring your laptop if you want to follow along in the prototype."}},
      {"\xF0\x9F\x94\xA5 Hot deals this week",
       {"This week's hottest deals: 25% off air fryers, 2 for 1 on board games and up to 50% off selected "
        "smartphones. While stocks last."}},
      {"Expense claim approved",
       {"Your expense claim for the Lisbon trip was approved and will be paid with your next salary. Total "
        "approved: 412.30 EUR.",
        "Thanks! Could you check whether the taxi receipt from the airport was included? I don't see it in the "
        "breakdown."}},
      {"Reply to the neighbour",
       {"Hi there,\n\nThanks for letting us know about the party on Saturday, no problem at all. Could you just "
        "make sure the gate is closed afterwards, our"}},
      {"Book club: next month's pick",
       {"Next month's book club pick is 'The Overstory' by Richard Powers. We'll meet on the last Thursday of the "
        "month in the library room. New members welcome!"}},
      {"Your subscription renewal",
       {"Your annual subscription will renew automatically on 12 July for 99.00. No action needed if you'd like to "
        "continue. You can change or cancel your plan in your account settings."}},
      {"IT equipment returns",
       {"If you have any old monitors, keyboards or docking stations at home that belong to the company, please "
        "return them to the IT desk by the end of the month."}},
      {"Comments on the pricing page",
       {"A few comments on the new pricing page: the comparison table is much clearer now, but the annual toggle "
        "is easy to miss and the enterprise tier needs a"}},
      {"Team survey results",
       {"Thanks to everyone who filled in the team survey: 92% took part. The full results are in the shared "
        "folder. We'll discuss the three main themes at the next team meeting."}},
      {"Only 3 left in stock",
       {"The item on your wish list is almost sold out. Only 3 left in stock in your size. Order now to avoid "
        "missing out."}},
      {"Meeting notes: API working group",
       {"Notes from today's API working group: we agreed to version the public API in the URL, deprecate the v1 "
        "export endpoints in six months, and publish a changelog page."}},
      {"Cover letter",
       {"Dear Hiring Manager,\n\nI am writing to apply for the position of project coordinator. Over the past five "
        "years I have organised events and supported teams of up to"}},
      {"Water outage on Thursday",
       {"Building management informs us that the water supply will be off on Thursday between 9:00 and 11:00 for "
        "pipe repairs. The toilets on the ground floor will remain usable."}},
      {"Conference recordings available",
       {"The recordings from last month's DevSummit are now available to all attendees. Sign in with the email "
        "address on your ticket to watch any session on demand until the end of the year."}},
      {"\xE2\x98\x95 Your Morning Brief",
       {"Good morning! Today: central banks hold rates steady, a new chip factory breaks ground, and the long "
        "weekend forecast looks sunny. Plus one recipe and one podcast for your commute."}},
      {"Packing list for the retreat",
       {"Packing list: laptop and charger, hiking boots, rain jacket, the printed agenda, name badges for the "
        "team, the spare projector cable from"}},
  });
  // The reference points to the function-local static, not to a copy.
  return set;
}

}  // namespace imapinterface

// Sales conversations with prospects and customers, seen from the sales desk
// of a company selling warehouse software. Threads at the draft positions
// hold the user's own unsent messages.
#include "internal/emails/imapinterface/fake/threadsets.h"

namespace imapinterface {

// Builds the sales mailbox content once and returns that same list on every call. A braced list of
// entries, each a subject line followed by its message bodies, is passed to
// threadsets_internal::Expand. The result is stored in a function-local static const vector of
// fakeThread. Callers receive a const reference, so every caller shares one object and none can
// change it. Changing what the sales desk shows means editing the braced list.
const std::vector<fakeThread>& SalesThreadSet() {
  // A function-local static is initialised only on the first call, and C++11 makes that first
  // initialisation thread-safe. Expand therefore runs exactly once, however many callers ask. Each
  // entry pairs a subject with its bodies, and entries here hold one to three bodies. For example,
  // "Quote request: annual licence" holds two: the customer's request, then the reply stating 25
  // users at 24,600 per year. Any number written inside a body, such as that price, is plain text
  // and is not computed or checked anywhere.
  static const std::vector<fakeThread> set = threadsets_internal::Expand({
      {"Pricing for 50 warehouse users",
       {"Hello, we're evaluating inventory software for our two warehouses, about 50 users in total. Could you "
        "send pricing and tell us whether barcode scanners are supported out of the box?",
        "Thanks for reaching out! For 50 users the Professional plan comes to 1,900 per month, billed annually. "
        "All common barcode scanners work out of the box. Shall we schedule a 30-minute demo this week?",
        "A demo on Thursday afternoon would be great. Our operations manager and IT lead will join."}},
      {"Follow-up after trade show",
       {"Hi,\n\nIt was great meeting you at LogiMat last week. As promised, here is a short overview of how our "
        "platform handles multi-site stock transfers. Would you have time for"}},
      {"Not interested at the moment",
       {"Thanks for the information. We've decided to stay with our current provider for this year. Please check "
        "back with us next spring."}},
      {"Quote request: annual licence",
       {"Could you send a formal quote for the annual licence, 25 users, with onboarding included? We need it for "
        "our budget meeting on Monday.",
        "Please find the quote attached: 25 users on the Professional plan with the onboarding package, 24,600 "
        "per year. The quote is valid for 30 days."}},
      {"Demo request",
       {"We'd like to see a demo of the returns management module. We process about 3,000 returns a month and our "
        "current process is mostly spreadsheets.",
        "Happy to show you! I've sent an invitation for Tuesday at 10:00. I'll prepare an example with a similar "
        "volume so you can see the reporting side too."}},
      {"Introduction: Meridian Foods",
       {"Hi,\n\nA mutual contact, suggested I reach out. We help food distributors cut picking errors by up to 60% "
        "with guided picking on handheld devices. Would a short call next"}},
      {"Contract signed",
       {"Great news: the contract is signed and on its way back to you. We're looking forward to getting started.",
        "Wonderful, thank you! Your onboarding manager will reach out today to schedule the kickoff. Welcome "
        "aboard!"}},
      {"Question about integrations",
       {"Does your system integrate with Shopify and with our ERP, which is Microsoft Dynamics?",
        "Yes to both. The Shopify integration is built in, and for Dynamics we have a certified connector that "
        "syncs orders, stock and invoices every five minutes."}},
      {"Case study request",
       {"Do you have any case studies from companies in the furniture sector? Our board would like to see "
        "references before we go further."}},
      {"Proposal for Northgate Retail",
       {"Hi,\n\nAs discussed on the call, here is our proposal for rolling out the platform across your three "
        "distribution centres. Phase 1 covers the Leeds site and"}},
      {"Budget approved for next quarter",
       {"Our budget for the new system was approved, but only from next quarter. Can we keep the quoted price "
        "until then?",
        "I've checked with my manager and we can hold the price until the end of next quarter. I'll send an "
        "updated quote with the new validity date."}},
      {"Reference call",
       {"Would one of your customers be willing to do a short reference call with us? Ideally a company of "
        "similar size.",
        "Absolutely. The operations director of Harbor Supplies has agreed to a 20-minute call. They run two "
        "warehouses with about 60 users. I'll connect you by email."}},
      {"Renewal reminder",
       {"Your subscription renews in 60 days. This is a good moment to review your plan and user count with us. "
        "Would you like to schedule a short account review?"}},
      {"Discount for multi-year contract",
       {"Notes for the reply: offer 10% for a two-year contract and 15% for three years, price locked. Check with "
        "finance whether we can"}},
      {"Pilot results",
       {"The pilot in our Hamburg warehouse went well. Picking errors dropped by about 40%. We'd like to discuss "
        "a rollout to the other sites.",
        "That's a great result, congratulations to your team! I'll prepare a rollout plan and an updated proposal "
        "for all four sites for our call next week."}},
      {"Security questionnaire",
       {"Before we can sign, our IT department needs the attached security questionnaire filled in. It has about "
        "80 questions.",
        "I've completed the questionnaire with our security team; it's attached. We've also included our ISO "
        "27001 certificate and the latest penetration test summary."}},
      {"Webinar invitation: smarter inventory",
       {"Join our live webinar on Thursday at 16:00: five ways to reduce stock-outs without increasing inventory. "
        "Register with one click and get the recording afterwards."}},
      {"Checking in after the demo",
       {"Hi,\n\nI hope the demo last week was useful. I wanted to check whether you had a chance to discuss it "
        "with the team, and whether any questions came up about"}},
      {"Competitor comparison",
       {"We're comparing you with two other vendors. Can you explain what makes your offer different?",
        "Three things our customers mention most: setup in weeks instead of months, offline-capable handhelds, and "
        "support from people who worked in warehouses. Happy to go through it in detail."}},
      {"Purchase order attached",
       {"Please find our purchase order attached for 30 licences and two days of on-site training.",
        "Thank you, the purchase order is received and the invoice will follow within two working days. The "
        "training dates can be picked in the onboarding calendar."}},
      {"Upsell: analytics module",
       {"You mentioned that reporting takes your team a lot of time. Our analytics module would automate your "
        "weekly stock reports. Would you like a 30-day trial?"}},
      {"Meeting notes for Delta Logistics",
       {"Meeting notes: they have 120 users, contract with current vendor ends in June. Key concern is "
        "migration of historical data. Next step:"}},
      {"Payment terms",
       {"Can you offer 60-day payment terms instead of 30? That's our standard for software vendors.",
        "We can do 45 days for annual contracts. For 60 days we'd need a signed contract for two years. Would "
        "that work for you?"}},
      {"Onboarding timeline",
       {"How long does onboarding usually take for a company our size, about 80 users?",
        "For 80 users, onboarding usually takes four to six weeks: one week for set-up, two for data migration "
        "and testing, and the rest for training and go-live support."}},
      {"Price increase notice",
       {"Heads up from our side: we've received your price increase notice. 8% is more than we budgeted. Is "
        "there any flexibility?"}},
      {"Thanks for the call",
       {"Hi,\n\nThanks for your time today. To recap: you'd like to see the cycle counting feature, you need "
        "integration with your label printers, and the decision is expected by"}},
      {"Lost deal feedback",
       {"We've decided to go with another vendor, mostly because of price. Thanks for your time and effort.",
        "Thank you for letting us know, and for the honest feedback. If anything changes, I'd be glad to talk "
        "again. Best of luck with the rollout."}},
      {"Additional licences",
       {"We need 10 more licences for the new seasonal staff from next month, for three months only.",
        "No problem: seasonal licences are available month by month. I've added 10 licences from the 1st to the "
        "end of the quarter; they'll appear on your next invoice."}},
      {"Partnership inquiry",
       {"We're a logistics consultancy and often recommend software to our clients. Do you have a partner "
        "programme?"}},
      {"Proposal revision",
       {"Hi,\n\nFollowing your feedback, I've revised the proposal: the training days are now included and the "
        "price per user is lower from the 100th user on. The total comes to"}},
      {"Trial ending soon",
       {"Your trial ends in 3 days. Want help picking the right plan? Reply to this email and I'll set up a "
        "quick call."}},
      {"Contract questions from legal",
       {"Our legal team has a few questions about the liability and data processing clauses. Can we schedule a "
        "call with your legal contact?",
        "Of course. Our counsel is available on Wednesday or Thursday afternoon. I've attached our data processing "
        "agreement so your team can review it beforehand."}},
      {"Expansion to Poland",
       {"We're opening a warehouse in Poland next year. Is the software available in Polish?",
        "Yes, the handheld app and the web interface are both available in Polish, and our support team covers "
        "Polish during business hours."}},
      {"Cold email: Fresh Market Group",
       {"Hello,\n\nI noticed Fresh Market Group has been expanding its distribution network this year. Companies "
        "like yours use our platform to keep stock accurate across sites. Would you be"}},
      {"Customer appreciation event",
       {"You're invited to our customer appreciation evening on 14 November in Rotterdam, with a short product "
        "preview, dinner and a harbour tour. Let us know if you can make it."}},
      {"Follow-up on quote",
       {"Just checking whether you received the quote I sent last week, and whether there are any questions I "
        "can answer before your budget meeting."}},
      {"Implementation partner",
       {"Do you work with implementation partners in Scandinavia, or do you do everything yourselves?",
        "We do most projects ourselves, but for Scandinavia we work with a certified partner in Gothenburg who "
        "knows the local regulations. I can introduce you."}},
      {"Discount request",
       {"We really like the product, but the price is above our budget. Is there any discount for a small "
        "company like ours?",
        "I understand. For companies under 20 users we offer the Starter plan at 40% less, with the core features "
        "included. Shall I send you a comparison?"}},
      {"Q4 promotion",
       {"This quarter only: sign an annual contract before 15 December and get the analytics module free for the "
        "first year."}},
      {"Feedback on the proposal",
       {"Thanks for the proposal. The scope looks right, but the timeline is too long for us. Could the first "
        "site go live in six weeks instead of ten?",
        "Six weeks is tight but doable if we run the data migration in parallel with the set-up. I've updated the "
        "plan; the main dependency is receiving your item master data by the 5th."}},
      {"Upgrade to Enterprise",
       {"We're growing faster than planned. What would an upgrade to Enterprise mean for us?",
        "Enterprise adds single sign-on, a dedicated account manager and a 99.9% uptime guarantee. For your 150 "
        "users I'd propose a call to go through pricing and timing."}},
      {"Renewal proposal for Harbor Supplies",
       {"Hi,\n\nAhead of your renewal, here's our proposal: same price per user, 10 more users at no cost for the "
        "first three months, and the new forecasting module included"}},
      {"Warm introduction",
       {"A colleague at Baltic Freight told me you helped them with their warehouse system. We have a similar "
        "project coming up. Can we talk?",
        "Thanks for reaching out, and thanks to your colleague! I'd be glad to talk. How about a 30-minute call "
        "on Monday or Tuesday morning?"}},
      {"Invoice query",
       {"Our last invoice lists 35 users, but we only have 32 active ones. Can you check?",
        "You're right: three users were deactivated after the billing date. I've credited the difference; you'll "
        "see it on the next invoice."}},
      {"Survey: how did we do?",
       {"Thanks for choosing us. Could you spare two minutes to tell us how the buying process went? Your "
        "feedback helps us improve."}},
      {"Draft: end of year thank you",
       {"Dear customers,\n\nAs the year comes to a close, we want to thank you for your trust. Together we shipped "
        "more than two million orders through our platform this year, and"}},
      {"Site visit",
       {"Would it be possible for you to visit our warehouse before we decide? We'd like you to see our process "
        "first-hand.",
        "Definitely, that's the best way to start. I can come with one of our solution engineers on the 12th or "
        "the 13th. Which day suits you better?"}},
      {"Procurement portal registration",
       {"To receive our tender documents, please register as a supplier in our procurement portal by Friday."}},
      {"Usage review",
       {"Your team's usage has grown 30% since last quarter. Would you like to review your licence count and "
        "discuss the features your team uses most?",
        "Yes, good idea. Let's meet next week. Our warehouse manager would like to ask about the new mobile app "
        "too."}},
      {"Reply to the procurement team",
       {"Hello,\n\nThank you for the clarification questions. Please find our answers below. 1. Data is hosted in "
        "Frankfurt. 2. Support hours are 7:00 to 19:00 CET. 3. We"}},
      {"Tender deadline extended",
       {"The deadline for the tender has been extended by two weeks to the 28th because of questions from several "
        "bidders. The updated documents are on the portal."}},
      {"Order confirmation for training",
       {"We'd like to book the advanced training for our five team leads in March.",
        "Booked: advanced training for five participants on 12 and 13 March, on site at your warehouse. The "
        "confirmation and agenda are attached."}},
      {"Newsletter: product updates",
       {"New this month: faster stock counts, batch tracking for perishable goods, and an improved label editor. "
        "Read the release notes in the help centre."}},
      {"Happy with the rollout",
       {"Just a quick note: the rollout at our second site went smoothly and the team is very happy. Thanks to "
        "you and the onboarding team.",
        "That's great to hear, thank you for sharing! I'll pass it on to the onboarding team. Let's catch up next "
        "month about the third site."}},
  });
  // A reference to the static is returned, not a copy. The static lives until the program ends, so
  // the reference stays valid for as long as callers hold it. A repeated call skips the
  // initialiser and returns the same address.
  return set;
}

}  // namespace imapinterface

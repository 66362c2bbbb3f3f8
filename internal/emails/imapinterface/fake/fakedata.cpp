/*
 * Picks person names uniformly from two fixed lists, using the 64-bit Mersenne Twister held by
 * each generator, so two generators built with the same seed produce the same sequence of names
 * and numbers. Intn is the only place that draws from that engine. FirstName and LastName index
 * their list with it, and Name calls them in a fixed order. The static accessors expose the same
 * lists without drawing anything. RandomSeed gives callers a value from the system's random device
 * when they want a different sequence on each run.
 */
#include "internal/emails/imapinterface/fake/fakedata.h"

#include <iterator>

namespace imapinterface {

namespace {

// Plain ASCII names: the address maker lower-cases them into mailboxes.
constexpr std::string_view kFirstNames[] = {
    "Aaron",   "Abigail", "Adam",    "Adrian",  "Aisha",   "Alan",    "Alex",    "Alice",   "Amara",
    "Amelia",  "Andrea",  "Andrew",  "Anna",    "Arjun",   "Ben",     "Bianca",  "Brian",   "Camille",
    "Carlos",  "Caroline", "Chen",   "Chloe",   "Chris",   "Claire",  "Daniel",  "David",   "Diana",
    "Diego",   "Elena",   "Eli",     "Elif",    "Emily",   "Emma",    "Erik",    "Ethan",   "Fatima",
    "Felix",   "Fiona",   "Gabriel", "Grace",   "Greta",   "Hannah",  "Hassan",  "Helen",   "Henry",
    "Hugo",    "Ian",     "Ines",    "Irene",   "Isaac",   "Ivan",    "Jack",    "James",   "Jana",
    "Javier",  "Jessica", "Joanna",  "John",    "Jonas",   "Julia",   "Kai",     "Karen",   "Kate",
    "Kenji",   "Laura",   "Leah",    "Leon",    "Liam",    "Lina",    "Lucas",   "Lucy",    "Maria",
    "Mark",    "Marta",   "Matteo",  "Maya",    "Mei",     "Michael", "Mila",    "Nadia",   "Nathan",
    "Nina",    "Noah",    "Nora",    "Olga",    "Oliver",  "Omar",    "Paul",    "Paula",   "Peter",
    "Priya",   "Rachel",  "Rafael",  "Ravi",    "Rebecca", "Rosa",    "Ruth",    "Ryan",    "Sam",
    "Sara",    "Sean",    "Simon",   "Sofia",   "Sophie",  "Stefan",  "Susan",   "Tariq",   "Thomas",
    "Tim",     "Tobias",  "Tom",     "Valentina", "Victor", "Wei",    "William", "Yara",    "Yusuf",
    "Zoe",     "Lars",    "Ingrid"};

// A word may appear in both lists (Chen does), so a drawn name can repeat one word as first and
// last name.
constexpr std::string_view kLastNames[] = {
    "Adams",     "Ahmed",     "Alvarez",  "Andersen",  "Bailey",    "Baker",     "Bauer",     "Becker",
    "Bennett",   "Berg",      "Brooks",   "Brown",     "Campbell",  "Carter",    "Castillo",  "Chen",
    "Clark",     "Collins",   "Cooper",   "Costa",     "Cruz",      "Davies",    "Dubois",    "Edwards",
    "Evans",     "Fischer",   "Fisher",   "Fontaine",  "Foster",    "Garcia",    "Gomez",     "Graham",
    "Gray",      "Greene",    "Gupta",    "Hall",      "Hansen",    "Harris",    "Hayes",     "Hoffmann",
    "Hughes",    "Ito",       "Jensen",   "Johnson",   "Jones",     "Kaur",      "Keller",    "Kelly",
    "Khan",      "Kim",       "King",     "Klein",     "Kowalski",  "Kumar",     "Lambert",   "Larsen",
    "Lee",       "Lewis",     "Lindqvist", "Lopez",    "Martin",    "Martinez",  "Meyer",     "Mitchell",
    "Moore",     "Morales",   "Morgan",   "Murphy",    "Nakamura",  "Nguyen",    "Nielsen",   "Novak",
    "Okafor",    "Olsen",     "Ortiz",    "Owens",     "Park",      "Patel",     "Perez",     "Peters",
    "Petrov",    "Phillips",  "Price",    "Reed",      "Reyes",     "Richter",   "Rivera",    "Roberts",
    "Rossi",     "Russo",     "Santos",   "Schmidt",   "Schneider", "Scott",     "Shah",      "Silva",
    "Singh",     "Smith",     "Sousa",    "Stewart",   "Sullivan",  "Suzuki",    "Tanaka",    "Taylor",
    "Thompson",  "Torres",    "Turner",   "Vargas",    "Vogel",     "Walker",    "Wang",      "Ward",
    "Watson",    "Weber",     "White",    "Williams",  "Wilson",    "Wong",      "Wright",    "Young"};

}  // namespace

// uniform_int_distribution includes both bounds, hence n - 1. A fresh distribution on each call
// keeps no state of its own, so the sequence of results depends only on rng_ and the order of
// calls. n of 0 is outside the stated contract.
uint64_t FakeDataGenerator::Intn(uint64_t n) {
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

// std::size takes the array length at compile time, so entries can be added to the list without
// touching this code. The chosen view is copied into an owned string.
std::string FakeDataGenerator::FirstName() { return std::string(kFirstNames[Intn(std::size(kFirstNames))]); }

std::string FakeDataGenerator::LastName() { return std::string(kLastNames[Intn(std::size(kLastNames))]); }

// The first name is drawn in its own statement because the order in which the operands of + are
// evaluated is unspecified. Written as one expression, a compiler could draw the last name first
// and change the names a given seed replays.
std::string FakeDataGenerator::Name() {
  std::string first = FirstName();
  return first + " " + LastName();
}

// Both spans view the static arrays, so they stay valid for the whole program.
std::span<const std::string_view> FakeDataGenerator::FirstNames() { return kFirstNames; }
std::span<const std::string_view> FakeDataGenerator::LastNames() { return kLastNames; }

// random_device yields an unsigned int. Where that is 32 bits, one draw shifted into the high half
// and XORed with a second fills all 64 bits of the seed. Which call lands in which half does not
// matter.
uint64_t RandomSeed() {
  std::random_device rd;
  return (uint64_t(rd()) << 32) ^ rd();
}

}  // namespace imapinterface

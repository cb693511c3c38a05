/*
 * Checks which operation kinds a product lets run side by side, through the chain from a request
 * to the record it yields and the list of running kinds. BeginOperation returns a record even for
 * a refused request, so the tests read the outcome from the record and then compare the product's
 * list. Admitted and already-running requests add an entry that lasts until the last reference to
 * their record is reset, while refusals add none. One test calls DecideAdmission directly to feed
 * it lists of running kinds without a product.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/Product/Product.h"

namespace Duvaz {
namespace {

// Entries come in the order they were added and may repeat, so comparing whole vectors checks
// order and count as well as membership.
std::vector<int32_t> Kinds(const ProductPtr& product) { return product->GetRunningKinds(); }

// A product on which kind `running` is admitted beside the game kind every product holds (an
// installing product for kind 1), and the record that holds it.
struct Busy {
    ProductPtr product;
    // Stays empty for the game and install kinds, which the product holds from construction; for
    // other kinds, dropping it would take the running kind off the list.
    OperationPtr holder;
};

Busy MakeBusy(int32_t running, bool sideBySide = false, bool multibox = false) {
    Busy busy;
    busy.product = new Product("u", running == kOperationInstall);
    busy.product->fields.sideBySidePatching = sideBySide;
    busy.product->fields.supportsMultibox = multibox;
    if (running != kOperationInstall && running != kOperationGame) {
        busy.holder = Product::BeginOperation(busy.product, running);
        // The game kind must admit the running kind, unknown values included; otherwise the pair
        // under test would run against a product holding only kind 0.
        EXPECT_EQ(busy.holder->GetConflictState(), Operation::kAdmitted) << running;
    }
    return busy;
}

// Every pair of a running kind (besides the game kind) and a requested kind, kinds 0 to 10 and one
// unknown value. Row letters, one per requested kind 0..10: a admitted, s the same kind runs, r refused.
TEST(AdmissionTest, EveryPairOfKinds) {
    struct Row {
        int32_t running;
        bool sideBySide;
        bool multibox;
        // Indexed directly by the requested kind, so it needs exactly 11 letters. The three game
        // session rows show the flags at work: side-by-side turns letter 2 (update) into a,
        // multibox turns letter 4 (a second game session) into a.
        const char* answers;  // for requested kinds 0..10
    };
    const Row rows[] = {
        {kOperationGame, false, false, "araaaaaaaaa"},
        {kOperationInstall, false, false, "rrsrrrrrrrr"},
        {kOperationUpdate, false, false, "rrsrrrrrrrr"},
        {kOperationVersion, false, false, "rrrsarrarrr"},
        {kOperationGameSession, false, false, "rrrarrrarar"},
        {kOperationGameSession, true, false, "rraarrrarar"},
        {kOperationGameSession, false, true, "rrraarrarar"},
        {kOperationRepair, false, false, "rrrrrsrrrrr"},
        {kOperationUninstall, false, false, "rrrrrrsrrrr"},
        {kOperationBackfill, false, false, "rrraarrsrrr"},
        {kOperationMove, false, false, "rrrrrrrrrrr"},
        {kOperationModify, false, false, "rrrrrrrrrrr"},
        {kOperationNone, false, false, "rrrrrrrrrrr"},
        {42, false, false, "rrrrrrrrrrr"},
    };
    // The URI a refusal names for a blocking kind: a game modification names its game.
    auto uriOf = [](int32_t kind) -> std::string {
        switch (kind) {
            case 0: case 9: return "/game/u";
            case 1: case 8: return "/install/u";
            case 2: return "/update/u";
            case 3: return "/version/u";
            case 4: return "/gamesession/u";
            case 5: return "/repair/u";
            case 6: return "/uninstall/u";
            case 7: return "/backfill/u";
            default: return "Invalid request issued for u";
        }
    };
    for (const Row& row : rows) {
        for (int32_t kind = 0; kind <= 10; ++kind) {
            SCOPED_TRACE("running " + std::to_string(row.running) + (row.sideBySide ? " side-by-side" : "") +
                         (row.multibox ? " multibox" : "") + ", asked " + std::to_string(kind));
            // A new product for each pair keeps entries from one request out of the next.
            Busy busy = MakeBusy(row.running, row.sideBySide, row.multibox);
            const std::vector<int32_t> running = Kinds(busy.product);
            const char expected = row.answers[kind];
            OperationPtr asked = Product::BeginOperation(busy.product, kind);
            // Kind 1 is refused by the game kind before any other running kind is looked at.
            const int32_t decider = kind == kOperationInstall ? kOperationGame : row.running;
            switch (expected) {
                case 'a':
                    EXPECT_EQ(asked->GetConflictState(), Operation::kAdmitted);
                    EXPECT_EQ(asked->GetConflictingKind(), kOperationNone);
                    break;
                case 's':
                    EXPECT_EQ(asked->GetConflictState(), Operation::kAlreadyRunning);
                    // The URI names the running kind that decided, not the requested one: an
                    // update asked during an install is reported as already running with
                    // /install/u.
                    EXPECT_EQ(asked->GetConflictUri(), uriOf(decider));
                    break;
                default:
                    EXPECT_EQ(asked->GetConflictState(), Operation::kRefused);
                    EXPECT_EQ(asked->GetConflictingKind(), decider);
                    EXPECT_EQ(asked->GetConflictUri(), uriOf(decider));
                    break;
            }
            // An already-running request still gets its own entry at the end: with update running
            // and update asked, the list goes from 0, 2 to 0, 2, 2.
            std::vector<int32_t> withAsked = running;
            if (expected != 'r') {
                withAsked.push_back(kind);
            }
            EXPECT_EQ(Kinds(busy.product), withAsked);
            // Releasing a refused record must remove nothing. A second game session refused
            // without multibox has the same kind as the running one, whose entry has to survive
            // this reset.
            asked.Reset();
            EXPECT_EQ(Kinds(busy.product), running);
        }
    }
}

TEST(AdmissionTest, NewProductsHoldTheGameKindAndInstallingOnesTheInstallKind) {
    ProductPtr fresh(new Product("g", false));
    EXPECT_EQ(Kinds(fresh), std::vector<int32_t>({0}));
    ProductPtr installing(new Product("g", true));
    EXPECT_EQ(Kinds(installing), std::vector<int32_t>({0, 1}));
    OperationPtr update = Product::BeginOperation(installing, kOperationUpdate);
    EXPECT_EQ(update->GetConflictState(), Operation::kAlreadyRunning);
    EXPECT_EQ(update->GetConflictUri(), "/install/g");
    EXPECT_EQ(Kinds(installing), std::vector<int32_t>({0, 1, 2}));
    // The install entry came from the constructor and has no record here, so it is ended by kind;
    // the update admitted beside it keeps its own entry.
    installing->EndOperation(kOperationInstall);
    EXPECT_EQ(Kinds(installing), std::vector<int32_t>({0, 2}));
    update.Reset();
    EXPECT_EQ(Kinds(installing), std::vector<int32_t>({0}));
    // Ending a kind that does not run changes nothing.
    installing->EndOperation(kOperationRepair);
    EXPECT_EQ(Kinds(installing), std::vector<int32_t>({0}));
}

TEST(AdmissionTest, RecordsGiveTheirKindBackOneEntryAtATime) {
    ProductPtr product(new Product("g", false));
    OperationPtr first = Product::BeginOperation(product, kOperationUpdate);
    OperationPtr second = Product::BeginOperation(product, kOperationUpdate);
    EXPECT_EQ(first->GetConflictState(), Operation::kAdmitted);
    EXPECT_EQ(second->GetConflictState(), Operation::kAlreadyRunning);
    EXPECT_EQ(second->GetConflictingKind(), kOperationUpdate);
    EXPECT_EQ(Kinds(product), std::vector<int32_t>({0, 2, 2}));
    // Copying the pointer shares one record and adds no entry; the kind is given back when the
    // last of the two references goes.
    OperationPtr copy = second;
    second.Reset();
    EXPECT_EQ(Kinds(product), std::vector<int32_t>({0, 2, 2}));  // still held through the copy
    copy.Reset();
    EXPECT_EQ(Kinds(product), std::vector<int32_t>({0, 2}));
    first.Reset();
    EXPECT_EQ(Kinds(product), std::vector<int32_t>({0}));
}

TEST(AdmissionTest, ALaterRefusalOverridesAnEarlierSameKind) {
    // The walk keeps the running kind that decided last; a refusal ends it.
    AdmissionDecision decision = DecideAdmission({0, 2, 5, 3}, kOperationUpdate, false, false);
    EXPECT_EQ(decision.state, Operation::kRefused);
    EXPECT_EQ(decision.conflictingKind, kOperationRepair);
    // A same kind found early stays when later entries allow the request.
    decision = DecideAdmission({0, 7, 3}, kOperationBackfill, false, false);
    EXPECT_EQ(decision.state, Operation::kAlreadyRunning);
    EXPECT_EQ(decision.conflictingKind, kOperationBackfill);
    decision = DecideAdmission({0, 3, 3}, kOperationVersion, false, false);
    EXPECT_EQ(decision.state, Operation::kAlreadyRunning);
    EXPECT_EQ(decision.conflictingKind, kOperationVersion);
    // With an empty list nothing can object, so even an install is admitted; on a real product the
    // game kind at the front refuses it.
    decision = DecideAdmission({}, kOperationInstall, false, false);
    EXPECT_EQ(decision.state, Operation::kAdmitted);
    EXPECT_EQ(decision.conflictingKind, kOperationNone);
}

TEST(AdmissionTest, OperationUrisOfEveryKind) {
    EXPECT_EQ(Operation::UriForType(kOperationModify, "g"), "/game/g");
    EXPECT_EQ(Operation::UriForType(kOperationNone, "g"), "Invalid request issued for g");
    // Values outside the known kinds get the fallback text instead of a path.
    EXPECT_EQ(Operation::UriForType(-1, "g"), "Invalid request issued for g");
    ProductPtr product(new Product("g", false));
    OperationPtr move = Product::BeginOperation(product, kOperationMove);
    // A move shares the install path, just as a modification shares the game path, so a URI alone
    // does not identify the kind.
    EXPECT_EQ(move->GetUri(), "/install/g");
    EXPECT_EQ(move->GetGameUri(), "/game/g");
    EXPECT_EQ(move->GetConflictUri(), "Invalid request issued for g");  // admitted: no conflicting kind
}

}  // namespace
}  // namespace Duvaz

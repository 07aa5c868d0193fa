// GObjectRef must add exactly the reference its constructor names and drop
// exactly one: a miscount leaks a window or frees an object GTK still uses.
#include "foundation/c_handles.h"

#include <gtest/gtest.h>

#include <utility>

namespace veltrix {
namespace {

guint refCount(gpointer object) { return g_atomic_int_get(&G_OBJECT(object)->ref_count); }

// A plain object we keep one reference of ourselves, so its count can be read
// before and after a holder's life.
struct Probe {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  Probe() = default;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { g_object_unref(object); }
};

TEST(GObjectRefTest, EachWayInTakesTheReferenceItNamesAndDropsOne) {
  enum class Way { Adopt, Ref, Sink };
  // `handed` is a reference beside the probe's own that the case hands in,
  // floating or not; counts include the probe's own reference.
  static constexpr struct {
    const char* name;
    Way way;
    bool handed;
    bool floating;
    guint heldCount;
    bool floatingHeld;
    guint afterCount;
  } kCases[] = {
      {"adopt takes over the handed reference", Way::Adopt, true, false, 2, false, 1},
      {"ref adds one", Way::Ref, false, false, 2, false, 1},
      {"ref leaves a floating reference floating", Way::Ref, true, true, 3, true, 2},
      {"sink takes the floating reference", Way::Sink, true, true, 2, false, 1},
      {"sink on an object that is not floating adds one", Way::Sink, false, false, 2, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    GObject* object = probe.object;
    if (c.handed) g_object_ref(object);
    if (c.floating) g_object_force_floating(object);
    {
      GObjectRef<GObject> held;
      switch (c.way) {
        case Way::Adopt: held = GObjectRef<GObject>::adopt(object); break;
        case Way::Ref: held = GObjectRef<GObject>::ref(object); break;
        case Way::Sink: held = GObjectRef<GObject>::sink(object); break;
      }
      EXPECT_EQ(held.get(), object);
      EXPECT_EQ(refCount(object), c.heldCount);
      EXPECT_EQ(static_cast<bool>(g_object_is_floating(object)), c.floatingHeld);
    }
    EXPECT_EQ(refCount(object), c.afterCount);
    // A floating reference the case left behind is dropped here; the probe
    // drops its own.
    if (g_object_is_floating(object)) {
      static_cast<void>(g_object_ref_sink(object));
      g_object_unref(object);
    }
  }
}

TEST(GObjectRefTest, NullGivesAnEmptyHolderEveryWay) {
  EXPECT_FALSE(GObjectRef<GObject>::adopt(nullptr));
  EXPECT_FALSE(GObjectRef<GObject>::ref(nullptr));
  EXPECT_FALSE(GObjectRef<GObject>::sink(nullptr));
  GObjectRef<GObject> empty = nullptr;
  EXPECT_EQ(empty.get(), nullptr);
  empty.reset();
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(GObjectRefTest, AMoveCarriesTheOneReference) {
  Probe probe;
  auto first = GObjectRef<GObject>::ref(probe.object);
  GObjectRef<GObject> second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
  EXPECT_EQ(second.get(), probe.object);
  EXPECT_EQ(refCount(probe.object), 2u);

  GObjectRef<GObject> third;
  third = std::move(second);
  EXPECT_EQ(second.get(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(refCount(probe.object), 2u);

  // Moving onto a holder that has an object drops that object's reference.
  Probe other;
  auto target = GObjectRef<GObject>::ref(other.object);
  target = std::move(third);
  EXPECT_EQ(refCount(other.object), 1u);
  EXPECT_EQ(refCount(probe.object), 2u);

  auto& alias = target;
  target = std::move(alias);  // a self-move keeps the reference
  EXPECT_EQ(target.get(), probe.object);
  EXPECT_EQ(refCount(probe.object), 2u);

  target.reset();
  EXPECT_EQ(refCount(probe.object), 1u);
}

TEST(GObjectRefTest, ResetEmptiesTheHolderBeforeTheObjectGoes) {
  struct Watch {
    GObjectRef<GObject>* holder;
    bool gone = false;
    bool emptyWhenGone = false;
  };
  auto held = GObjectRef<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  Watch watch{&held};
  g_object_weak_ref(
      held.get(),
      [](gpointer data, GObject*) {
        auto* w = static_cast<Watch*>(data);
        w->gone = true;
        w->emptyWhenGone = w->holder->get() == nullptr;
      },
      &watch);
  held.reset();
  EXPECT_TRUE(watch.gone);
  EXPECT_TRUE(watch.emptyWhenGone);
}

TEST(GObjectRefTest, ReleaseHandsTheReferenceOver) {
  Probe probe;
  auto held = GObjectRef<GObject>::ref(probe.object);
  GObject* released = held.release();
  EXPECT_EQ(released, probe.object);
  EXPECT_FALSE(held);
  EXPECT_EQ(refCount(probe.object), 2u);
  g_object_unref(released);
}

TEST(GObjectRefTest, AVariantIsSunkOnceAndFreedWithTheHolder) {
  GVariant* value = g_variant_new_int32(7);
  ASSERT_TRUE(g_variant_is_floating(value));
  {
    auto held = GObjectRef<GVariant>::sink(value);
    EXPECT_FALSE(g_variant_is_floating(held.get()));
    // A second holder of the same value adds its own reference.
    auto again = GObjectRef<GVariant>::sink(held.get());
    EXPECT_EQ(g_variant_get_int32(again.get()), 7);
  }
  // Both references went with the holders; a leak or a double free shows
  // under the sanitizers and valgrind runs.
}

}  // namespace
}  // namespace veltrix

#pragma once

#include <QEvent>
#include <QObject>

// Qt's event queue hands a posted event (and a queued signal's arguments)
// to the receiver's thread under locks of its own, which the thread checker
// does not see, so the event and what it holds would look unordered between
// the thread that made them and the one that reads them. Every post of ours
// is published through one atomic of our own and read back before the
// receiving thread touches an event, so that the hand-over shows.

namespace lumvar_qml {

// Publishes what this thread wrote so far, then posts event to receiver
// (which Qt then owns).
void post_published(QObject* receiver, QEvent* event, int priority = Qt::NormalEventPriority);

// Publishes what this thread wrote so far, for a hand-over that Qt posts
// itself (a queued signal's arguments).
void publish_posts();

// Reads back every publication: first in a receiver's event() and in the
// destructor of an event that Qt may discard unexecuted.
void take_posts();

}  // namespace lumvar_qml

import QtQuick 2.15
import QtQuick.Controls 2.15

// A scroll bar of the desktop view at actual size, in the room the view
// keeps for it (its scrollSizes), along one axis of the frame.
ScrollBar {
    property var view
    readonly property real content: vertical ? view.viewPortRect.height : view.viewPortRect.width
    readonly property real shown: vertical ? view.clientSize.height : view.clientSize.width
    readonly property real scrolled: vertical ? view.contentScroll.y : view.contentScroll.x
    // The view's room for the bars: a horizontal bar's height is its width.
    readonly property real thickness: vertical ? view.scrollSizes.height : view.scrollSizes.width
    policy: ScrollBar.AlwaysOn
    visible: vertical ? view.scrollVertical : view.scrollHorizontal
    x: vertical ? view.width - thickness : 0
    y: vertical ? 0 : view.height - thickness
    width: vertical ? thickness : view.width - view.scrollSizes.height
    height: vertical ? view.height - view.scrollSizes.width : thickness
    size: content > 0 ? shown / content : 1
    position: content > 0 ? scrolled / content : 0
    onPositionChanged: {
        if (!active) return
        var at = Math.round(position * content)
        view.contentScroll = vertical ? Qt.point(view.contentScroll.x, at) : Qt.point(at, view.contentScroll.y)
    }
}

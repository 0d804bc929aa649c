// SPDX-License-Identifier: BSD-3-Clause
import QtQml 2.15

QtObject {
    property int tick: 0

    property Timer heartbeat: Timer {
        interval: 700
        repeat: true
        running: true
        onTriggered: {
            tick += 1
            console.log("QML heartbeat", tick)
            if (tick % 3 === 0)
                console.warn("QML: frame took", 16 + tick, "ms, budget is 16 ms")
            if (tick % 4 === 0)
                console.info("QML: loaded page", tick / 4)
            if (tick === 7)
                console.error("QML: image not found: avatar.png")
        }
    }
}

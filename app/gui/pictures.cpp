#include "pictures.h"

// The resource lives in a static library: register it explicitly before first use.
static void registerPictures() {
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(keldrin);
        done = true;
    }
}

QPixmap keldrinPicture(int size) {
    registerPictures();
    QPixmap picture(":/keldrin/keldrin.png");
    return picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon keldrinIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 256}) icon.addPixmap(keldrinPicture(size));
    return icon;
}

// Renders the SVG icon into the PNG and ICO renditions for systems without Qt's SVG plugin. The
// ICO holds the sizes Windows asks for (16, 24, 32, 48 and 256 pixels), each a PNG image, which
// every Windows since Vista reads.
// Build: g++ -std=c++20 -fPIC render_icon.cpp $(pkg-config --cflags --libs Qt6Gui)
// Run:   QT_QPA_PLATFORM=offscreen ./a.out app/aktualizace.svg app/aktualizace.png app/aktualizace.ico
// (Qt's SVG image plugin, Debian's libqt6svg6, draws the SVG.)
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

QImage Render(const QString& svg, int size) {
    QImageReader reader(svg, "svg");
    reader.setScaledSize(QSize(size, size));
    return reader.read().convertToFormat(QImage::Format_ARGB32);
}

QByteArray Png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void Append16(QByteArray& out, quint16 value) {
    const quint16 little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&little), 2);
}

void Append32(QByteArray& out, quint32 value) {
    const quint32 little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&little), 4);
}

// ICONDIR, one ICONDIRENTRY per image, then the images; a size of 256 is written as 0.
QByteArray Ico(const std::vector<std::pair<int, QByteArray>>& images) {
    QByteArray out;
    Append16(out, 0);
    Append16(out, 1);
    Append16(out, static_cast<quint16>(images.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (const auto& [size, png] : images) {
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append('\0');  // no palette
        out.append('\0');
        Append16(out, 1);   // colour planes
        Append16(out, 32);  // bits per pixel
        Append32(out, static_cast<quint32>(png.size()));
        Append32(out, offset);
        offset += static_cast<quint32>(png.size());
    }
    for (const auto& image : images) {
        out.append(image.second);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ICON.svg OUT.png OUT.ico\n", argv[0]);
        return 2;
    }
    const QString svg = QString::fromLocal8Bit(argv[1]);
    if (Render(svg, 64).isNull() || !Render(svg, 64).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        return 1;
    }
    std::vector<std::pair<int, QByteArray>> images;
    for (const int size : {16, 24, 32, 48, 256}) {
        const QImage image = Render(svg, size);
        if (image.isNull()) {
            return 1;
        }
        images.emplace_back(size, Png(image));
    }
    QFile ico(QString::fromLocal8Bit(argv[3]));
    return ico.open(QIODevice::WriteOnly) && ico.write(Ico(images)) > 0 ? 0 : 1;
}

#!/usr/bin/python3
"""The one-page invoice of the PDF benchmark laid out with reportlab: the same
blocks (title and number, supplier and customer, dates, vehicle, payment
details, twelve item lines, the VAT recap, the payment QR code, a 246-pixel
logo, the page number), the same fonts registered before timing. Prints the mean milliseconds of one
render into memory: processor time of this process, as the benchmark's
figure for our engine is.

    pdf_twin.py LOGO.png ROUNDS
"""
import io
import sys
import time

from reportlab.graphics.barcode.qr import QrCodeWidget
from reportlab.graphics.shapes import Drawing
from reportlab.lib import colors
from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import ParagraphStyle
from reportlab.lib.units import mm
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.platypus import Image, Paragraph, SimpleDocTemplate, Spacer, Table, TableStyle

FONTS = "/usr/share/fonts/truetype/liberation2/"
pdfmetrics.registerFont(TTFont("Sans", FONTS + "LiberationSans-Regular.ttf"))
pdfmetrics.registerFont(TTFont("Sans-Bold", FONTS + "LiberationSans-Bold.ttf"))

BODY = ParagraphStyle("body", fontName="Sans", fontSize=9, leading=11.5)
BOLD = ParagraphStyle("bold", parent=BODY, fontName="Sans-Bold")
TITLE = ParagraphStyle("title", parent=BODY, fontName="Sans-Bold", fontSize=16, leading=20)
HEADING = ParagraphStyle("heading", parent=BODY, fontName="Sans-Bold", fontSize=10, leading=13)


def page_number(canvas, doc):
    canvas.saveState()
    canvas.setFont("Sans", 8)
    canvas.drawRightString(A4[0] - 18 * mm, 12 * mm, "Strana %d" % doc.page)
    canvas.restoreState()


def payment_qr():
    code = QrCodeWidget("SPD*1.0*ACC:CZ6508000000192000145399*AM:9801.00*CC:CZK*X-VS:20260148"
                        "*MSG:FAKTURA F 2026/0148")
    x1, y1, x2, y2 = code.getBounds()
    side = 32 * mm
    drawing = Drawing(side, side, transform=[side / (x2 - x1), 0, 0, side / (y2 - y1), 0, 0])
    drawing.add(code)
    return drawing


def story(logo):
    head = Table(
        [[Image(logo, width=30 * mm, height=30 * mm), Paragraph("Faktura – daňový doklad", TITLE),
          Paragraph("č. F 2026/0148", HEADING)]],
        colWidths=[35 * mm, 95 * mm, 44 * mm])
    parties = Table(
        [[Paragraph("Dodavatel", HEADING), Paragraph("Odběratel", HEADING)],
         [Paragraph("<b>Autoservis Novák s.r.o.</b><br/>Dlouhá 5<br/>602 00 Brno<br/>"
                    "IČO: 12345678 DIČ: CZ12345678<br/>+420 777 123 456", BODY),
          Paragraph("<b>Jan Dvořák</b><br/>Krátká 1<br/>Brno", BODY)]],
        colWidths=[87 * mm, 87 * mm])
    parties.setStyle(TableStyle([("VALIGN", (0, 0), (-1, -1), "TOP"),
                                 ("BOX", (0, 1), (0, 1), 0.5, colors.grey),
                                 ("BOX", (1, 1), (1, 1), 0.5, colors.grey)]))
    rows = [["Popis", "Množství", "Cena za j.", "DPH", "Celkem"]]
    for i in range(12):
        rows.append([Paragraph("Výměna oleje a filtrů, položka %d" % i, BODY), "1,5 h",
                     "450,00 Kč", "21 %", "675,00 Kč"])
    items = Table(rows, colWidths=[84 * mm, 22 * mm, 26 * mm, 14 * mm, 28 * mm], repeatRows=1)
    items.setStyle(TableStyle([
        ("FONT", (0, 0), (-1, 0), "Sans-Bold", 9),
        ("FONT", (0, 1), (-1, -1), "Sans", 9),
        ("ALIGN", (1, 0), (-1, -1), "RIGHT"),
        ("LINEBELOW", (0, 0), (-1, 0), 0.75, colors.black),
        ("ROWBACKGROUNDS", (0, 1), (-1, -1), [colors.white, colors.HexColor("#f2f2f2")]),
    ]))
    recap = Table([["Základ 21 %", "8 100,00 Kč"], ["DPH 21 %", "1 701,00 Kč"],
                   ["Celkem k úhradě", "9 801,00 Kč"]], colWidths=[40 * mm, 30 * mm], hAlign="RIGHT")
    recap.setStyle(TableStyle([("FONT", (0, 0), (-1, -1), "Sans", 9),
                               ("FONT", (0, 2), (-1, 2), "Sans-Bold", 11),
                               ("ALIGN", (1, 0), (1, -1), "RIGHT"),
                               ("LINEABOVE", (0, 2), (-1, 2), 0.75, colors.black)]))
    return [
        head, Spacer(1, 6 * mm), parties, Spacer(1, 4 * mm),
        Paragraph("Datum vystavení: 2. 3. 2026 &nbsp; Datum zdanitelného plnění: 2. 3. 2026", BODY),
        Paragraph("Vozidlo: Škoda Octavia, SPZ 1B2 3456, 214 800 km", BODY),
        Paragraph("Fakturujeme Vám: Servisní prohlídku", BODY), Spacer(1, 4 * mm),
        Paragraph("Platební údaje", HEADING),
        Paragraph("Způsob platby: Převodem<br/>Číslo účtu: 12-345/0100<br/>"
                  "Variabilní symbol: 20260148<br/>Splatnost: 16. 3. 2026", BODY),
        Spacer(1, 5 * mm), items, Spacer(1, 5 * mm), recap, Spacer(1, 4 * mm), payment_qr(),
    ]


def render(logo):
    out = io.BytesIO()
    doc = SimpleDocTemplate(out, pagesize=A4, leftMargin=18 * mm, rightMargin=18 * mm,
                            topMargin=15 * mm, bottomMargin=20 * mm)
    doc.build(story(logo), onFirstPage=page_number, onLaterPages=page_number)
    return out.getvalue()


def main():
    logo, rounds = sys.argv[1], int(sys.argv[2])
    render(logo)  # the first render loads what every later one shares
    start = time.process_time()
    for _ in range(rounds):
        render(logo)
    print("%.3f" % ((time.process_time() - start) * 1000 / rounds))


if __name__ == "__main__":
    main()

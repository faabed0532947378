// Booking form of the built site: it collects a request and opens the
// visitor's mail program addressed to the business (data-email of the
// #booking-widget element). Copied unrendered, so {{ }} here is plain text.
(function () {
  var root = document.getElementById('booking-widget');
  if (!root) return;
  var email = root.getAttribute('data-email') || '';
  if (!email) return;
  var form = document.createElement('form');
  form.className = 'booking-form';
  form.innerHTML =
    '<h2>Book an appointment</h2>' +
    '<label>Name <input name="name" required></label>' +
    '<label>Preferred date <input name="date" type="date"></label>' +
    '<label>Message <textarea name="message" rows="3"></textarea></label>' +
    '<button type="submit">Request booking</button>';
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var data = new FormData(form);
    var body = 'Name: ' + data.get('name') + '\nDate: ' + data.get('date') + '\n\n' + data.get('message');
    window.location.href = 'mailto:' + encodeURIComponent(email) +
      '?subject=' + encodeURIComponent('Booking request') + '&body=' + encodeURIComponent(body);
  });
  root.appendChild(form);
})();

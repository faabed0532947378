// Booking form of the built site. It posts to the site's relay (api/book.php
// when the relay is deployed); {{ and }} here are not template tags.
(function () {
  var root = document.getElementById('booking-widget');
  if (!root) return;
  var site = root.getAttribute('data-site') || 'default';
  var form = document.createElement('form');
  form.innerHTML =
    '<h2>Book an appointment</h2>' +
    '<label>Name <input name="name" required></label>' +
    '<label>Email <input name="email" type="email" required></label>' +
    '<label>Preferred date <input name="date" type="date"></label>' +
    '<button type="submit">Request booking</button>' +
    '<p class="booking-status" role="status"></p>';
  var status = form.querySelector('.booking-status');
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var data = new FormData(form);
    data.append('site', site);
    fetch('api/book.php', { method: 'POST', body: data })
      .then(function (r) { return r.json(); })
      .then(function (reply) { status.textContent = reply.ok ? 'Thank you, we will be in touch.' : (reply.error || 'Booking failed.'); })
      .catch(function () { status.textContent = 'Booking is not available right now.'; });
  });
  root.appendChild(form);
})();
